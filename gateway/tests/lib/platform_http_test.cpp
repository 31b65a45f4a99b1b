/*
 * Checks the helpers that turn a platform's HTTP answer into JSON or a stated reason, shorten
 * bodies and error texts, and parse a length header. The answers are built in memory, so no
 * listener or client takes part. The size and truncation flag are set apart from the body, which
 * lets a case describe a cut answer without sending one.
 */
#include "gateway/src/lib/platform_http.hpp"

#include <gtest/gtest.h>

namespace velmar::gateway::lib {
namespace {

// `total` need not equal the body's length: a cut answer reports more bytes than it kept.
base::http::Response answer(int status, std::string body, std::size_t total, bool truncated) {
  base::http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.total_body_bytes = total;
  r.truncated = truncated;
  return r;
}

TEST(PlatformJsonAnswer, ReadsUpToOneMebibyteAndCallsTheRestNotJson) {
  EXPECT_EQ(json_answer_cap().max_bytes, 1'048'576u);
  EXPECT_EQ(json_answer_cap().mode, base::http::CapMode::KeepCount) << "the status of a large answer lost";

  const std::string ok = R"({"ok":true})";
  auto a = read_json_answer(answer(200, ok, ok.size(), false));
  ASSERT_TRUE(a.json);
  EXPECT_TRUE(a.json->at("ok").as_bool());

  // Exactly at the cap is still an answer.
  std::string at_cap = "[" + std::string(1'048'574, ' ') + "]";
  // Two brackets and 1,048,574 spaces make 1,048,576 bytes, and blanks inside an array are valid
  // JSON, so only the size could cause a refusal.
  a = read_json_answer(answer(200, at_cap, at_cap.size(), false));
  EXPECT_TRUE(a.json) << "an answer of exactly 1 MiB refused";

  // One byte over: the kept part may even parse, but it is not the answer.
  a = read_json_answer(answer(500, at_cap, at_cap.size() + 1, true));
  EXPECT_FALSE(a.json) << "a cut answer read as JSON";
  EXPECT_EQ(a.not_json, "response body larger than 1048576 bytes");
  EXPECT_EQ(a.status, 500) << "the status of an over-long answer lost";

  a = read_json_answer(answer(502, "<html>bad gateway</html>", 24, false));
  EXPECT_FALSE(a.json);
  EXPECT_FALSE(a.not_json.empty()) << "no reason for a body that is not JSON";
  EXPECT_EQ(a.body, "<html>bad gateway</html>");
}

TEST(PlatformJsonAnswer, LoggedBodiesAreCutAtACharacterBoundary) {
  EXPECT_EQ(logged_body("short"), "short");
  const std::string ascii(5000, 'a');
  EXPECT_EQ(logged_body(ascii).size(), 4096u) << "an error body logged past 4,096 bytes";
  // "é" is two bytes: 2,047 of them and a third byte put the boundary at 4,095.
  std::string accents = "x";
  // The leading x puts each two-byte character at an odd offset. The one starting at 4,095 would
  // cross the 4,096-byte limit, so 1 + 2 × 2,047 = 4,095 bytes stay. Without the x the limit would
  // already be a boundary.
  for (int i = 0; i < 2500; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(logged_body(accents).size(), 4095u) << "a character split at the cut";
}

TEST(PlatformHttp, ErrorTextsLoseTheirUrlsAndLengthsReadStrictly) {
  EXPECT_EQ(error_without_url("request timed out"), "request timed out");
  // The colon and blank before the URL go with it.
  EXPECT_EQ(error_without_url("redirect from https to http refused: http://api.example/bot123:abc/getFile"),
            "redirect from https to http refused")
      << "a URL with a credential in its path kept in an error text";
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::uint64_t> want;
    const char* fault;
  };
  // A wanted `nullopt` means refused, which is distinct from a length of 0. The two long values
  // are 2^64 - 1, which still fits, and 2^64, which does not.
  const std::vector<Case> cases = {
      {"10485761", 10485761u, "a plain length not read"},
      {"+5", 5u, "the single leading plus refused"},
      {"++5", std::nullopt, "two plus signs taken"},
      {"-5", std::nullopt, "a negative length taken"},
      {"abc", std::nullopt, "letters taken"},
      {"", std::nullopt, "an empty value taken as 0"},
      {"18446744073709551615", 18446744073709551615u, "the largest length refused"},
      {"18446744073709551616", std::nullopt, "an overflow wrapped"},
      {" 5", std::nullopt, "blank taken"},
      {std::nullopt, std::nullopt, "a missing header taken"},
  };
  for (const auto& c : cases) EXPECT_EQ(declared_length(c.value), c.want) << c.fault;
}

}  // namespace
}  // namespace velmar::gateway::lib
