/*
 * Checks how an outgoing reply turns into LINE WORKS message sends, from the decision to send at
 * all, through the choice of Flex or plain text, to retries and failures. Each test hands a reply
 * to the dispatcher against a scripted fake service and then reads three things: the returned
 * flag, the requests the fake recorded and the log lines. Tests with several stages reset the fake
 * between them but keep the adapter, so what the adapter caches lives on from stage to stage.
 */
#include <gtest/gtest.h>

#include "gateway/src/adapters/lineworks/reply.hpp"
#include "gateway/tests/adapters/lineworks/lineworks_fixture.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

class LineWorksReplies : public LineWorksFixture {
 protected:
  // Blocks until the dispatcher has finished, so requests and logs can be read right after the
  // call. The result is the dispatcher's own verdict on delivery; a reply without a command is an
  // ordinary message.
  bool deliver(LineWorksAdapter& a, std::string channel, std::string text,
               std::optional<std::string> command = std::nullopt) {
    schema::GatewayReply reply;
    reply.platform = "lineworks";
    reply.channel.id = std::move(channel);
    reply.content.text = std::move(text);
    reply.command = std::move(command);
    return rt.block_on(dispatch_lineworks_reply(client, a, reply));
  }
  // The message sends, as their targets and parsed bodies.
  std::vector<std::pair<std::string, boost::json::object>> sends() {
    // Token requests go to another path and are not counted here. The fake records a body as text,
    // so it is parsed again, and a body that is not a JSON object throws and fails the test.
    std::vector<std::pair<std::string, boost::json::object>> out;
    for (auto& r : requests("POST", "/v1.0/bots/")) {
      out.emplace_back(std::string(r.at("target").as_string()),
                       boost::json::parse(r.at("body").as_string()).as_object());
    }
    return out;
  }
  base::http::Client client{rt.executor()};
};

TEST_F(LineWorksReplies, CommandsAndBlankTextsSendNothing) {
  LogLines logs;
  auto a = adapter();
  for (const char* command : {"add_reaction", "remove_reaction", "edit_message", "delete_message", "create_topic"}) {
    EXPECT_FALSE(deliver(*a, "c", "text", std::string(command))) << command << " delivered";
    EXPECT_TRUE(logs.has(std::string("lineworks: ignoring unsupported command command=") + command)) << logs.all();
  }
  // U+3000 is the ideographic space, so blankness is judged by Unicode white space and not by
  // ASCII alone.
  EXPECT_FALSE(deliver(*a, "c", " \n\u3000")) << "a blank text delivered";
  // Looks at all requests, not just sends: an ignored reply must not even fetch a token.
  EXPECT_TRUE(fake().requests().empty()) << "a request for an ignored reply";
  EXPECT_TRUE(deliver(*a, "c", "plain", std::string("agent_note"))) << "another command stopped delivery";
  EXPECT_EQ(sends().size(), 1u);
}

TEST_F(LineWorksReplies, TextGoesAsItIsInChunksOfTenThousandCharacters) {
  LogLines logs;
  auto plain_config = config();
  plain_config.rich_messages = false;
  auto plain = adapter(plain_config);
  auto rich = adapter();
  // Two bytes in UTF-8. The 10,001 characters built from it are 20,002 bytes, so counting
  // characters gives chunks of 10,000 and 1, while counting bytes would give three chunks.
  const std::string e = "\u00e9";
  std::string long_e;
  for (int i = 0; i < 10'001; ++i) long_e += e;
  const struct {
    LineWorksAdapter* a;
    std::string channel;
    std::string text;
    std::string target;
    // Expected characters in each send, in order; its size is also the expected number of sends.
    // The 10 for " hi there " includes both outer blanks.
    std::vector<std::size_t> chunk_chars;
    const char* fault;
  } cases[] = {
      {plain.get(), "user:u-1", " hi there ", "/v1.0/bots/bot-1/users/u-1/messages", {10}, "the text trimmed"},
      {plain.get(), "c-1", std::string(25'000, 'a'), "/v1.0/bots/bot-1/channels/c-1/messages", {10'000, 10'000, 5'000},
       "a long text not split at 10,000"},
      {rich.get(), "c-1", long_e, "/v1.0/bots/bot-1/channels/c-1/messages", {10'000, 1},
       "a text over 10,000 characters offered as Flex, or bytes counted"},
      {rich.get(), "c-1", "no markdown at all", "/v1.0/bots/bot-1/channels/c-1/messages", {18},
       "a text without Markdown not sent as text"},
  };
  for (const auto& c : cases) {
    fake().reset();
    // GoogleTest runs SetUp once per test, so it is called by hand to prepare the fake again after
    // the reset. Each case then counts its sends from zero.
    SetUp();
    ASSERT_TRUE(deliver(*c.a, c.channel, c.text)) << c.fault;
    auto s = sends();
    ASSERT_EQ(s.size(), c.chunk_chars.size()) << c.fault;
    std::string joined;
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].first, c.target) << c.fault;
      const auto& content = s[i].second.at("content").as_object();
      EXPECT_EQ(content.at("type").as_string(), "text") << c.fault;
      const std::string chunk(content.at("text").as_string());
      // Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. For
      // the bytes C3 A9, C3 is counted and A9 is not, which makes one character.
      EXPECT_EQ(split_text(chunk, 100'000).empty() ? 0 : [&] {
        std::size_t n = 0;
        for (auto ch : chunk) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
        return n;
      }(), c.chunk_chars[i]) << c.fault;
      joined += chunk;
    }
    // The chunks put together must give the text back, so nothing is lost, repeated or trimmed at
    // a cut.
    EXPECT_EQ(joined, c.text) << c.fault;
  }
  EXPECT_TRUE(logs.has("INFO velmar_gateway::adapters::lineworks: gateway \u2192 lineworks to=c-1")) << logs.all();
}

TEST_F(LineWorksReplies, MarkdownGoesAsFlexAndFallsBackToTextWhenRefused) {
  LogLines logs;
  auto a = adapter();
  const std::string md = "# Title\n\n- **one**\n- two";
  ASSERT_TRUE(deliver(*a, "c-1", md));
  auto s = sends();
  ASSERT_EQ(s.size(), 1u);
  const auto& content = s[0].second.at("content").as_object();
  EXPECT_EQ(content.at("type").as_string(), "flex");
  EXPECT_TRUE(content.at("altText").is_string());
  EXPECT_EQ(content.at("contents").as_object().at("type").as_string(), "bubble");
  std::vector<std::string> keys;
  // Boost.JSON keeps members in the order they were parsed, so this sees the order in the sent
  // body, which comparing two objects would not.
  for (const auto& kv : content) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"altText", "contents", "type"})) << "the Flex body's key order";
  EXPECT_TRUE(logs.has("gateway \u2192 lineworks to=c-1 kind=flex")) << logs.all();

  fake().reset();
  SetUp();
  // Only the first send is refused. The text that follows it gets the fake's normal answer, so
  // delivery as a whole still succeeds.
  fake().script(boost::json::object{{"send", boost::json::array{"500"}}});
  ASSERT_TRUE(deliver(*a, "c-1", md)) << "a refused Flex message not sent as text";
  s = sends();
  ASSERT_EQ(s.size(), 2u);
  // The fallback carries the Markdown source unchanged.
  EXPECT_EQ(s[1].second.at("content").as_object().at("text").as_string(), md);
  EXPECT_TRUE(logs.has("WARN velmar_gateway::adapters::lineworks: lineworks flex send failed, falling back to text to=c-1"))
      << logs.all();
  const auto error = logs.lines();
  const auto line = std::find_if(error.begin(), error.end(),
                                 [](const std::string& l) { return l.find("lineworks send error status=500") != l.npos; });
  ASSERT_NE(line, error.end()) << logs.all();
  // Leaves about 200 bytes for the log prefix on top of the 4,096 of the body.
  EXPECT_LT(line->size(), 4'300u) << "the error body not cut at 4,096 bytes";
}

TEST_F(LineWorksReplies, A401IsRetriedOnceWithANewTokenAndOtherFailuresEndTheDelivery) {
  LogLines logs;
  auto plain_config = config();
  plain_config.rich_messages = false;
  auto a = adapter(plain_config);
  fake().script(boost::json::object{{"send", boost::json::array{"401"}}});
  ASSERT_TRUE(deliver(*a, "c", "hello")) << "a 401 not retried";
  auto s = requests("POST", "/v1.0/bots/");
  ASSERT_EQ(s.size(), 2u);
  // One token for the first attempt and one after the 401. The differing authorization headers
  // below show that the retry really carried the new one.
  EXPECT_EQ(token_requests(), 2u) << "the refused token reused";
  EXPECT_NE(s[0].at("headers").as_object().at("authorization"), s[1].at("headers").as_object().at("authorization"));
  EXPECT_TRUE(logs.has("lineworks send got 401, refreshing token and retrying"));

  fake().reset();
  SetUp();
  fake().script(boost::json::object{{"send", boost::json::array{"401", "401"}}});
  EXPECT_FALSE(deliver(*a, "c", "hello")) << "two 401s reported as delivered";
  EXPECT_EQ(requests("POST", "/v1.0/bots/").size(), 2u) << "more than one retry";
  // The log covers the first stage too, so a count of one also shows that a 401 cured by the retry
  // is not logged as a send error.
  EXPECT_EQ(logs.count("ERROR velmar_gateway::adapters::lineworks: lineworks send error status=401"), 1u) << logs.all();

  fake().reset();
  SetUp();
  // The text needs three chunks of 10,000, 10,000 and 5,000. The second fails, so two requests
  // mean that the third was never tried.
  fake().script(boost::json::object{{"send", boost::json::array{"ok", "500"}}});
  EXPECT_FALSE(deliver(*a, "c", std::string(25'000, 'b'))) << "a failed chunk reported as delivered";
  EXPECT_EQ(requests("POST", "/v1.0/bots/").size(), 2u) << "chunks sent after a failed one";

  auto offline = plain_config;
  // Nothing is expected to listen on port 1, so the token request fails at the connection and no
  // message can be sent.
  offline.auth_base = "http://127.0.0.1:1";
  auto o = adapter(offline);
  EXPECT_FALSE(deliver(*o, "c", "hello"));
  EXPECT_TRUE(logs.has("ERROR velmar_gateway::adapters::lineworks: lineworks: cannot obtain access token err=token "
                       "exchange request failed: "))
      << logs.all();
}

}  // namespace
}  // namespace velmar::gateway::adapters::lineworks
