// The readers of a session's declarations and of a prompt's params.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "gateway/src/adapters/acp_server/declarations.hpp"
#include "gateway/src/adapters/acp_server/prompt.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

// Empty text stands for a request that has no params at all, which is a different input from
// params of JSON null. Any other text must be valid JSON, since json::parse throws on a bad
// literal.
std::optional<json::value> params_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return json::parse(text);
}

// The table also fixes the order of the checks. An array as params, which has neither member, is
// refused for its sessionId, so that is looked at before the prompt. A sessionId of the wrong
// type, such as 7, gets the same text as an absent one.
TEST(PromptParams, RefusalsAndTexts) {
  const struct {
    std::string_view params;
    // The alternative held picks the check: a string is the exact refusal text, a vector is the
    // list of texts the prompt must yield.
    std::variant<std::vector<std::string>, std::string> expected;
  } cases[] = {
      {"", std::string("Missing params")},
      {R"([])", std::string("Missing sessionId")},
      {R"({"sessionId":7,"prompt":[]})", std::string("Missing sessionId")},
      {R"({"sessionId":"s"})", std::string("Missing prompt")},
      {R"({"sessionId":"s","prompt":{"type":"text","text":"hi"}})",
       std::string("Invalid prompt: 'prompt' must be an array of content blocks")},
      {R"({"sessionId":"s","prompt":[{"text":"hi"}]})", std::string("Prompt content block missing 'type'")},
      {R"({"sessionId":"s","prompt":["hi"]})", std::string("Prompt content block missing 'type'")},
      {R"({"sessionId":"s","prompt":[{"type":"text"}]})", std::string("Text content block missing 'text'")},
      {R"({"sessionId":"s","prompt":[{"type":"resource_link","uri":"file:///a"}]})",
       std::string("resource_link content block missing required 'name'")},
      {R"({"sessionId":"s","prompt":[{"type":"resource_link","name":"a"}]})",
       std::string("resource_link content block missing required 'uri'")},
      // The first bad block decides, even after good ones.
      {R"({"sessionId":"s","prompt":[{"type":"text","text":"ok"},{"type":"image","data":"x"}]})",
       std::string("Unsupported prompt content block type 'image' \xE2\x80\x94 this agent advertises no such capability "
                   "(base accepts text and resource_link)")},
      {R"({"sessionId":"s","prompt":[]})", std::string("Empty prompt")},
      {R"({"sessionId":"s","prompt":[{"type":"text","text":" \n\t"},{"type":"text","text":""}]})",
       std::string("Empty prompt")},
      // Blank blocks are kept in order when another one has text.
      {R"({"sessionId":"s","prompt":[{"type":"text","text":" "},{"type":"text","text":"go"}]})",
       std::vector<std::string>{" ", "go"}},
      {R"({"sessionId":"s","prompt":[{"type":"resource_link","name":"notes.md","uri":"file:///w/notes.md"},)"
       R"({"type":"text","text":"summarise"}]})",
       std::vector<std::string>{"[notes.md](file:///w/notes.md)", "summarise"}},
  };
  for (const auto& c : cases) {
    const auto got = extract_prompt_params(params_of(c.params));
    // The expected side chooses the branch. The ASSERT in each branch must come before std::get,
    // which would throw if the reader returned the other alternative.
    if (const auto* refusal = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.params;
      EXPECT_EQ(std::get<std::string>(got), *refusal) << c.params;
    } else {
      ASSERT_TRUE(std::holds_alternative<PromptParams>(got)) << c.params;
      // Each accepted case in the table uses the session id "s", so the id needs no column of its
      // own.
      EXPECT_EQ(std::get<PromptParams>(got).session_id, "s");
      EXPECT_EQ(std::get<PromptParams>(got).texts, std::get<std::vector<std::string>>(c.expected)) << c.params;
    }
  }
}

// A "_meta" whose compact text is exactly `bytes` long.
json::value meta_of_size(std::size_t bytes) {
  // The wrapper {"k":""} takes 8 bytes, so a size of 100 leaves 92 filler characters. The size
  // asked for must be at least 8, because the unsigned subtraction below would wrap. The filler
  // 'x' needs no escaping, so each one adds exactly one byte to the compact text.
  const std::size_t overhead = std::string_view(R"({"k":""})").size();
  json::object meta;
  meta["k"] = std::string(bytes - overhead, 'x');
  json::object params;
  params["_meta"] = std::move(meta);
  return params;
}

// The cap is inclusive and measured on the serialized "_meta" alone, not on the params around it.
TEST(PromptParams, SessionMetaIsKeptUpToItsCap) {
  const auto at_cap = meta_of_size(kMaxSessionMetaBytes);
  // Checks the helper first: if its size were off by one, the two boundary checks after it would
  // prove nothing.
  ASSERT_EQ(json::serialize(at_cap.at("_meta")).size(), kMaxSessionMetaBytes);
  EXPECT_TRUE(parse_session_meta(at_cap));
  EXPECT_FALSE(parse_session_meta(meta_of_size(kMaxSessionMetaBytes + 1)));
  // A "_meta" that is not an object gives the same empty result as an absent one, with no error to
  // tell them apart.
  EXPECT_FALSE(parse_session_meta(params_of(R"({"_meta":[1]})")));
  EXPECT_FALSE(parse_session_meta(params_of(R"({"cwd":"/"})")));
  EXPECT_EQ(parse_session_meta(params_of(R"({"_meta":{"a":{"b":1}}})")), json::parse(R"({"a":{"b":1}})").as_object());
}

// The steps share one session and build on each other, so their order matters: each row expects
// what the earlier rows left behind. The two members are refreshed independently, and a value of
// the wrong type leaves the old one in place. An empty server list is a good value, so the last
// step clears the list while the metadata from the step before stays.
TEST(PromptParams, APromptRefreshesOnlyThePassThroughItCarriesWell) {
  AcpSession session;
  // Both members start filled, so that a step which wrongly clears or overwrites one of them shows
  // up.
  session.mcp_servers = {json::parse(R"({"type":"http","name":"old","url":"u"})")};
  session.session_meta = json::parse(R"({"old":true})").as_object();
  const struct {
    std::string_view params;
    std::string_view servers;  // the session's list afterwards
    std::string_view meta;     // and its metadata
  } steps[] = {
      {R"({"sessionId":"s"})", R"([{"type":"http","name":"old","url":"u"}])", R"({"old":true})"},
      {R"({"_meta":{"velmar-ext/mcpServers":{"not":"a list"},"velmar-ext/sessionMeta":[1]}})",
       R"([{"type":"http","name":"old","url":"u"}])", R"({"old":true})"},
      {R"({"_meta":{"velmar-ext/mcpServers":[{"type":"acp","id":"i","name":"n"},{"type":"http","name":"new","url":"v"}]}})",
       R"([{"type":"http","name":"new","url":"v"}])", R"({"old":true})"},
      {R"({"_meta":{"velmar-ext/sessionMeta":{"trace":"t1"}}})", R"([{"type":"http","name":"new","url":"v"}])",
       R"({"trace":"t1"})"},
      {R"({"_meta":{"velmar-ext/mcpServers":[]}})", R"([])", R"({"trace":"t1"})"},
  };
  for (const auto& s : steps) {
    refresh_session_passthrough(session, params_of(s.params));
    // The session's list is turned into one JSON array so that it can be compared with the row's
    // text. In the third step the acp entry is missing from it: only the http entry is taken over.
    EXPECT_EQ(json::value_from(session.mcp_servers), json::parse(s.servers)) << s.params;
    ASSERT_TRUE(session.session_meta) << s.params;
    EXPECT_EQ(*session.session_meta, json::parse(s.meta).as_object()) << s.params;
  }
}

std::string servers_json(std::size_t n, std::string_view type) {
  std::string out = R"({"mcpServers":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"type":")" + std::string(type) + R"(","id":"id)" + std::to_string(i) + R"(","name":"n)" +
           std::to_string(i) + R"(","url":"http://h/)" + std::to_string(i) + R"("})";
  }
  return out + "]}";
}

// Reading and accepting are separate steps: parse_acp_mcp_servers drops entries it can't use
// without an error, and accept_acp_servers then removes repeated ids and applies the cap.
TEST(Declarations, AcpServersAreReadDedupedAndCapped) {
  const auto read = parse_acp_mcp_servers(params_of(
      R"({"mcpServers":[{"type":"acp","id":"a","name":"first"},{"type":"ACP","id":"b","name":"x"},)"
      R"({"type":"acp","id":"c"},{"type":"acp","id":5,"name":"x"},{"type":"http","id":"d","name":"x"},"junk",)"
      R"({"type":"acp","id":"a","name":"again"},{"type":"acp","id":"e","name":"last"}]})"));
  // Of the eight entries three remain. The type must match exactly, so "ACP" is dropped, as are an
  // entry without a name, a numeric id, another type and a bare string. The repeated id "a" is
  // still there at this point.
  EXPECT_EQ(read, (std::vector<AcpMcpServer>{{"a", "first"}, {"a", "again"}, {"e", "last"}}));
  const auto kept = accept_acp_servers(read);
  ASSERT_TRUE((std::holds_alternative<std::vector<AcpMcpServer>>(kept)));
  // For a repeated id the first declaration wins, so "a" keeps the name "first", and the order of
  // the rest is unchanged.
  EXPECT_EQ(std::get<std::vector<AcpMcpServer>>(kept), (std::vector<AcpMcpServer>{{"a", "first"}, {"e", "last"}}));
  // A list that is not an array, like absent params, reads as no servers instead of an error.
  EXPECT_TRUE(parse_acp_mcp_servers(params_of(R"({"mcpServers":{"type":"acp"}})")).empty());
  EXPECT_TRUE(parse_acp_mcp_servers(std::nullopt).empty());

  // The cap counts distinct ids.
  auto eight = parse_acp_mcp_servers(params_of(servers_json(8, "acp")));
  auto doubled = eight;
  // Sixteen entries with eight distinct ids pass, so duplicates have to be removed before the
  // count is compared with the cap.
  doubled.insert(doubled.end(), eight.begin(), eight.end());
  EXPECT_TRUE((std::holds_alternative<std::vector<AcpMcpServer>>(accept_acp_servers(doubled))));
  // One distinct id too many refuses the whole declaration; the list is not cut down to the first
  // eight.
  const auto nine = accept_acp_servers(parse_acp_mcp_servers(params_of(servers_json(9, "acp"))));
  ASSERT_TRUE(std::holds_alternative<std::string>(nine));
  EXPECT_EQ(std::get<std::string>(nine), "Too many type:acp servers declared (9, max 8)");
}

TEST(Declarations, HttpServersAreCopiedWholeUpToEight) {
  const auto mixed = parse_http_mcp_servers(params_of(
      R"({"mcpServers":[{"type":"stdio","command":"x"},{"type":"http","name":"h","url":"u","headers":[{"name":"A","value":"b"}]},)"
      R"({"type":"Http","name":"no"},{"name":"untyped"}]})"));
  // Only the exact type "http" is taken, so "Http" and the untyped entry are dropped. The entry
  // kept still has its headers, because the reader copies the object instead of picking known
  // members.
  EXPECT_EQ(json::value_from(mixed), json::parse(R"([{"type":"http","name":"h","url":"u","headers":[{"name":"A","value":"b"}]}])"));
  const auto many = parse_http_mcp_servers(params_of(servers_json(11, "http")));
  // Unlike the acp servers, surplus http servers are cut off without a refusal: of n0 to n10 the
  // first eight stay, so the last one is n7.
  ASSERT_EQ(many.size(), 8u);
  EXPECT_EQ(many.back().at("name"), "n7");
  EXPECT_TRUE(parse_http_mcp_servers(params_of(R"({"mcpServers":null})")).empty());
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server
