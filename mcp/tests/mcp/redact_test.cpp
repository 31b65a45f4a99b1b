// The secret filter: each row is a text and what must come out, named by
// the fault that would let a secret through or damage innocent text.
#include "mcp/src/mcp/redact.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmar::mcp::mcp {
namespace {

TEST(RedactSecrets, Table) {
  struct Case {
    const char* fault;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"clean text changed", "no secrets here, héllo wörld ✓", "no secrets here, héllo wörld ✓"},
      {"query value kept or the next parameter lost", "https://x/?api_key=abc123&page=2", "https://x/?api_key=***&page=2"},
      {"JSON member's quotes lost", R"({"access_token": "eyJabc", "n": 1})", R"({"access_token": "***", "n": 1})"},
      {"authorization value cut at the blank", "Authorization: Bearer abc.def\nnext", "Authorization: ***\nnext"},
      {"bare scheme word masked", "Bearer abc.def", "Bearer abc.def"},
      {"tab not turned into one blank per blank", "password  =\t'hunter2' rest", "password  = '***' rest"},
      {"unclosed quote not masked to the end", "secret=\"open to the end", "secret=\"***"},
      {"unquoted value runs over a terminator", "token=a1;b token=a2&c token=a3)d token=a4,e token=a5}f token=a6 g",
       "token=***;b token=***&c token=***)d token=***,e token=***}f token=*** g"},
      {"authorization value stops at a blank", "authorization=Basic dXNlcjpwYXNz, x", "authorization=***, x"},
      {"empty value gets a mask", "token: \nsecret=", "token: \nsecret="},
      {"key name case not kept", "PassWord=x", "PassWord=***"},
      {"key inside a longer word masked", "mytoken=x tokens=y token_type=bearer max_tokens=5",
       "mytoken=x tokens=y token_type=bearer max_tokens=5"},
      {"key after - or . not masked", "x-api-key: k1 a.password=p", "x-api-key: *** a.password=***"},
      {"quoted key's closing quote not allowed", "'token' : v", "'token' : ***"},
      {"key id prefixed by a letter or _ masked", "xAKIAABCDEFGHIJKLMNOP _AKIAABCDEFGHIJKLMNOP",
       "xAKIAABCDEFGHIJKLMNOP _AKIAABCDEFGHIJKLMNOP"},
      {"key id with a 17th character masked", "AKIAABCDEFGHIJKLMNOPQ", "AKIAABCDEFGHIJKLMNOPQ"},
      {"key id after a blank, = or quote kept", "a AKIAABCDEFGHIJKLMNOP b=AKIA0123456789ABCDEF \"AKIAZZZZZZZZZZZZZZZZ\"",
       "a AKIA**************** b=AKIA**************** \"AKIA****************\""},
      // The mended rules: temporary key ids, names after a word and "_", and three more names.
      {"temporary key id kept", "ASIAABCDEFGHIJKLMNOP", "ASIA****************"},
      {"name after a word and _ kept", "id_token=a AWS_SESSION_TOKEN=b github_token: c x_api_key=d",
       "id_token=*** AWS_SESSION_TOKEN=*** github_token: *** x_api_key=***"},
      {"a leading _ taken as after a word", "_token=a", "_token=a"},
      {"secret_access_key, private_key or cookie kept",
       "aws_secret_access_key=wJalr private_key: 'pk' Cookie: sid=1; theme=dark\nok",
       "aws_secret_access_key=*** private_key: '***' Cookie: ***\nok"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::redact_secrets(c.in), c.want) << c.fault;
}

TEST(RedactSecrets, ConciseMessageIsTheOutermostOneRedacted) {
  base::Error inner("token=deep");
  const base::Error outer = inner.context("connect failed: api_key=k");
  EXPECT_EQ(concise_error_message(outer), "connect failed: api_key=***");
}

}  // namespace
}  // namespace velmar::mcp::mcp
