// The Telegram webhook: the route's refusals, the source and secret checks
// in their order, and the event it publishes.
#include "gateway/src/adapters/telegram/webhook.hpp"

#include "base/http/server.hpp"
#include "gateway/src/lib/registration.hpp"
#include "gateway/tests/adapters/telegram/telegram_support.hpp"
#include "test/support/http/server_fixture.hpp"

namespace velmar::gateway::adapters::telegram {
namespace {

using namespace testing;
namespace http = base::http;
using Headers = std::vector<http::Header>;

// A complete message with text and sender, so a request that passes the checks is answered with
// 200.
constexpr const char* kText = R"({"update_id":1,"message":{"message_id":5,"chat":{"id":-100123,"type":"supergroup"},)"
                              R"("from":{"id":77,"first_name":"Ada","last_name":"L","username":"ada","is_bot":false},)"
                              R"("text":"hello"}})";

// Requests run against the fixture's state, so a test sets or clears the secret, the source filter
// or the bot token on state_ before it calls send.
class WebhookTest : public TelegramFixture {
 protected:
  // The context shares state_ rather than copying it, which lets a change made after this call
  // still reach the handler. Files go to the temporary directory and Bot API calls to the fake
  // bot.
  std::shared_ptr<WebhookContext> context(lib::TrustedProxies trusted = lib::TrustedProxies::loopback()) {
    auto ctx = std::make_shared<WebhookContext>();
    ctx->state = state_;
    ctx->trusted_proxies = std::move(trusted);
    ctx->inbound_dir = dir_.path().string();
    ctx->api_base = bot_.base();
    return ctx;
  }
  // Calls the handler directly, without router or socket, so the peer address can be chosen
  // freely. The default peer is loopback, which the default context trusts as a proxy.
  http::ServerResponse send(std::string body, Headers headers, std::string peer = "127.0.0.1",
                            std::shared_ptr<WebhookContext> ctx = nullptr) {
    http::ServerRequest req;
    req.method = "POST";
    req.path = "/webhook/telegram";
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.peer_address = std::move(peer);
    return run(handle_webhook_request(ctx ? ctx : context(), std::move(req)));
  }
  http::ServerResponse send(std::string body) { return send(std::move(body), {{"Content-Type", "application/json"}}); }
};

// Checks two steps together: source_address picks one address from the peer and the headers, and
// check_telegram_subnet judges that text. The headers count just when the peer is a trusted proxy;
// otherwise the peer itself is the source.
TEST(TelegramSource, OnlyATrustedPeerIsAskedForForwardingHeaders) {
  const auto loopback = lib::TrustedProxies::loopback();
  const auto tens = lib::TrustedProxies::parse("127.0.0.0/8, 10.0.0.0/8");
  // An empty list trusts nobody, not even loopback.
  const auto none = lib::TrustedProxies::parse("");
  struct Case {
    const lib::TrustedProxies* trusted;
    const char* peer;
    Headers headers;
    // An empty string and `unknown` are different results: the first comes from headers that were
    // read but gave no address, the second from a trusted peer that sent none.
    const char* source;
    bool telegram;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {&loopback, "127.0.0.1", {{"cf-connecting-ip", "149.154.167.197"}}, "149.154.167.197", true,
       "the first header not taken from a trusted proxy"},
      {&loopback, "203.0.113.9", {{"cf-connecting-ip", "149.154.167.197"}}, "203.0.113.9", false,
       "a forwarding header believed from an untrusted peer"},
      {&none, "127.0.0.1", {{"cf-connecting-ip", "149.154.167.197"}}, "127.0.0.1", false,
       "headers read with no proxy trusted"},
      {&loopback, "::ffff:149.154.160.1", {}, "149.154.160.1", true, "a mapped peer not read as IPv4"},
      {&loopback, "127.0.0.1", {{"cf-connecting-ip", "149.154.176.1"}}, "149.154.176.1", false,
       "the /20 range overrun"},
      {&loopback, "127.0.0.1", {{"x-real-ip", "91.108.8.1"}}, "91.108.8.1", false, "the /22 range overrun"},
      {&loopback, "127.0.0.1", {{"x-forwarded-for", "91.108.4.10, 10.0.0.1"}}, "10.0.0.1", false,
       "not the right-most untrusted item taken"},
      {&tens, "127.0.0.1", {{"x-forwarded-for", "91.108.4.10, 10.0.0.1"}}, "91.108.4.10", true,
       "a trusted item taken as the source"},
      {&tens, "127.0.0.1", {{"x-forwarded-for", "10.0.0.2, 10.0.0.1"}}, "", false,
       "all-trusted items not the empty source"},
      {&loopback, "127.0.0.1", {{"cf-connecting-ip", "::ffff:149.154.160.1"}}, "::ffff:149.154.160.1", false,
       "an IPv6 text from a header passed the subnet check"},
      {&loopback, "127.0.0.1", {}, "unknown", false, "no header not the unknown source"},
      {&loopback, "127.0.0.1", {{"cf-connecting-ip", "149.154.167.197\xc3\xa9"}, {"x-real-ip", "91.108.4.1"}},
       "91.108.4.1", true, "a header with a byte above 0x7E read"},
      {&loopback, "127.0.0.1", {{"cf-connecting-ip", "  "}, {"x-real-ip", "91.108.4.1"}}, "", false,
       "a blank usable header passed over"},
      {&loopback, "127.0.0.1", {{"x-real-ip", " 149.154.160.0 "}}, "149.154.160.0", true, "the value not trimmed"},
      {&loopback, "127.0.0.1", {{"x-real-ip", "149.154.160.1:443"}}, "149.154.160.1:443", false,
       "an address with a port passed"},
  };
  for (const auto& c : cases) {
    const std::string source = source_address(*c.trusted, c.peer, c.headers);
    EXPECT_EQ(source, c.source) << c.fault;
    // The check gets the computed source, not the expected one, so both functions are tested as
    // the chain they form.
    EXPECT_EQ(check_telegram_subnet(source), c.telegram) << c.fault;
  }
}

// The three refusals have separate statuses: 415 for the content type, 400 for text that is not
// JSON, and 422 for JSON of the wrong shape. Their texts are compared whole, so a change in
// wording fails here.
TEST_F(WebhookTest, TheFrameworkRefusalsComeFirstWithTheirTexts) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string text;
    const char* fault;
  };
  // The place in a shape error is where the faulty value ends: column 27 is the brace that closes
  // the message, and column 39 the bracket that closes the array. Type names are compared without
  // case, parameters are ignored, and a type ending in +json is accepted.
  const std::vector<Case> cases = {
      {std::nullopt, kText, 415, "Expected request with `Content-Type: application/json`", "a missing type accepted"},
      {"text/plain", kText, 415, "Expected request with `Content-Type: application/json`", "a text body accepted"},
      {"application/json\xc3\xa9", kText, 415, "Expected request with `Content-Type: application/json`",
       "a type that is not visible ASCII accepted"},
      {"Application/JSON; charset=utf-8", kText, 200, "", "the type compared with case or parameters"},
      {"application/vnd.api+json", kText, 200, "", "a +json type refused"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: incomplete JSON at line 1 column 1",
       "a syntax error not a 400"},
      {"application/json", R"({"message":{"message_id":1}})", 422,
       "Failed to deserialize the JSON body into the target type: message: missing field `chat` at line 1 column 27",
       "a shape error not a 422 with its path and place"},
      {"application/json", R"({"message":[1,null,{"id":1,"type":"p"}]})", 422,
       "Failed to deserialize the JSON body into the target type: message: invalid length 3, expected struct "
       "TelegramMessage with 12 elements at line 1 column 39",
       "the array form's length not checked"},
  };
  for (const auto& c : cases) {
    Headers h;
    // No value leaves the header out entirely, which is not the same as sending it empty.
    if (c.content_type) h.push_back({"Content-Type", *c.content_type});
    const auto r = send(c.body, h);
    EXPECT_EQ(r.status, c.status) << c.fault;
    EXPECT_EQ(r.body, c.text) << c.fault;
  }
}

// The requests fail several checks at once, so the status tells which check ran first: the body
// gives 400, then the source 403, and the secret would give 401.
TEST_F(WebhookTest, TheSourceFilterComesBeforeTheSecretAndTheBodyBeforeBoth) {
  state_->telegram_secret_token = base::log::Secret("s3cret-token");
  state_->telegram_trusted_source_only = true;
  const Headers wrong = {{"Content-Type", "application/json"}, {"x-telegram-bot-api-secret-token", "nope"}};
  // Both source and secret are wrong here; a 401 would tell an outside sender that the secret had
  // been looked at.
  EXPECT_EQ(send(kText, wrong, "203.0.113.9").status, 403) << "the secret checked before the source";
  EXPECT_EQ(send("{", wrong, "203.0.113.9").status, 400) << "the source checked before the body";
  const Headers right = {{"Content-Type", "application/json"}, {"x-telegram-bot-api-secret-token", "s3cret-token"}};
  // The peer is no trusted proxy, so its own address is the source, and it lies inside the
  // Telegram range.
  EXPECT_EQ(send(kText, right, "149.154.167.197").status, 200);
  EXPECT_EQ(send(kText, right, "203.0.113.9").status, 403) << "the right secret let an outside source in";
}

// The near misses differ from the secret in case, by one added space and by one missing character,
// so folding, trimming and prefix matching would each let one of them through.
TEST_F(WebhookTest, TheSecretMustMatchByteForByte) {
  state_->telegram_secret_token = base::log::Secret("s3cret-token");
  struct Case {
    std::optional<std::string> header;
    int status;
    const char* fault;
  };
  const Case cases[] = {
      {std::nullopt, 401, "a missing header accepted"},
      {"S3CRET-TOKEN", 401, "the secret compared without case"},
      {"s3cret-token ", 401, "the header trimmed"},
      {"s3cret-toke", 401, "a prefix accepted"},
      {"s3cret-token", 200, "the exact secret refused"},
  };
  for (const auto& c : cases) {
    Headers h{{"Content-Type", "application/json"}};
    if (c.header) h.push_back({"x-telegram-bot-api-secret-token", *c.header});
    EXPECT_EQ(send(kText, h).status, c.status) << c.fault;
  }
  // With the secret cleared, and the source filter not switched on in this test, a request from
  // any address without the header is let in.
  state_->telegram_secret_token.reset();
  EXPECT_EQ(send(kText, {{"Content-Type", "application/json"}}, "203.0.113.9").status, 200)
      << "no secret and no filter refused a request";
}

// Offsets count UTF-16 units: the emoji takes units 0 and 1, `@mybot` units 3 to 8 and `@@x` units
// 13 to 15, so the text is 16 units long. The range 14 to 19 therefore ends past it, and the
// text_mention entity is not of the type that is collected.
TEST_F(WebhookTest, AMessageBecomesOneEventWithItsSenderChannelAndMentions) {
  // An emoji outside the BMP counts two UTF-16 units: "@mybot" starts at unit 3.
  const std::string body =
      R"({"message":{"message_id":9,"message_thread_id":7,"chat":{"id":-100555,"type":"supergroup"},)"
      R"("text":"\ud83d\ude00 @mybot hi @@x","entities":[{"type":"mention","offset":3,"length":6},)"
      R"({"type":"text_mention","offset":0,"length":2},{"type":"mention","offset":13,"length":3},)"
      R"({"type":"mention","offset":1,"length":2},{"type":"mention","offset":14,"length":5},)"
      R"({"type":"mention","offset":18446744073709551615,"length":2}]}})";
  // The last entity has the largest 64-bit offset. Adding its length of 2 wraps around to 1, so a
  // bounds check on the plain sum would take it as inside the text; the request must still get its
  // 200.
  ASSERT_EQ(send(body).status, 200);
  const auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  const auto& e = evs[0].as_object();
  EXPECT_EQ(e.at("platform"), "telegram");
  // Ids of chat, thread and message arrive as JSON numbers and leave as strings.
  EXPECT_EQ(e.at("channel").at("id"), "-100555") << "the chat id not in decimal with its sign";
  EXPECT_EQ(e.at("channel").at("type"), "supergroup");
  EXPECT_EQ(e.at("channel").at("thread_id"), "7");
  // A message without `from` still becomes an event; the sender is filled with an empty id and
  // fixed names.
  EXPECT_EQ(e.at("sender").at("id"), "") << "a missing sender given an id";
  EXPECT_EQ(e.at("sender").at("name"), "unknown");
  EXPECT_EQ(e.at("sender").at("display_name"), "Unknown");
  EXPECT_EQ(e.at("sender").at("is_bot"), false);
  EXPECT_EQ(e.at("message_id"), "9");
  // The text is passed on whole, with the mentions left in it.
  EXPECT_EQ(e.at("content").at("text"), "\xF0\x9F\x98\x80 @mybot hi @@x");
  // "mybot"; "@@x" gives "x"; a range splitting the surrogate pair and one past the end are skipped.
  EXPECT_EQ(e.at("mentions"), (boost::json::array{"mybot", "x"}));
}

// These updates are valid but hold nothing to pass on: no message, an edited message, which is an
// unknown key here, a null message, and a text of white space with an empty photo list. They get a
// 200, because Telegram delivers an update again when it is answered with an error.
TEST_F(WebhookTest, NothingIsPublishedWithoutTextOrMedia) {
  const char* bodies[] = {
      R"({"update_id":3})",
      R"({"edited_message":{"message_id":1,"chat":{"id":1,"type":"private"},"text":"x"}})",
      R"({"message":null})",
      R"({"message":{"message_id":1,"chat":{"id":1,"type":"private"},"text":" \n\u3000","photo":[]}})",
  };
  for (const char* b : bodies) EXPECT_EQ(send(b).status, 200) << b;
  // Checked once after the loop, since the receiver would still hold an event from any of the
  // four.
  EXPECT_TRUE(events().empty()) << "an event without text or media published";
}

// Size is compared by area: 800 by 800 and 640 by 1000 both give 640,000, so three photos tie and
// the last of them, `t`, written in array form, must win.
TEST_F(WebhookTest, TheLargestPhotoIsFetchedAndAFailedDownloadStillAnswers200) {
  // The bot refuses at getFile, so there is no path from which the file could be fetched.
  bot_.script("getFile", json_answer(200, R"({"ok":false,"description":"file is too big"})"));
  const std::string body =
      R"({"message":{"message_id":2,"chat":{"id":1,"type":"private"},"from":{"id":3,"first_name":"Bo","is_bot":true},)"
      R"("caption":"look","photo":[{"file_id":"s","width":90,"height":90},{"file_id":"m","width":800,"height":800},)"
      R"({"file_id":"l","width":640,"height":1000},["t",800,800]]}})";
  ASSERT_EQ(send(body).status, 200);
  const auto calls = bot_.calls_of("getFile");
  ASSERT_EQ(calls.size(), 1u);
  // The fake bot cuts the query from the method name but keeps it in the target, which is why the
  // file id is looked for there.
  EXPECT_TRUE(calls[0].target.ends_with("file_id=t")) << "not the last of the largest equal sizes fetched";
  const auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  const auto& e = evs[0].as_object();
  // The caption takes the place of the missing text.
  EXPECT_EQ(e.at("content").at("text"), "look");
  EXPECT_EQ(e.at("sender").at("name"), "unknown") << "a sender without username given a name";
  EXPECT_EQ(e.at("sender").at("display_name"), "Bo");
  const auto& att = e.at("content").at("attachments").as_array();
  ASSERT_EQ(att.size(), 1u);
  // The failed download stays in the event as an attachment whose status names the reason, so the
  // receiver can tell that a photo was sent.
  EXPECT_EQ(att[0].at("status"), "download failed: invalid API response");
}

// A download takes two steps: getFile returns the path `doc`, and the file is then fetched under
// that path, which the fake bot knows as `file:doc`.
TEST_F(WebhookTest, ADocumentWithoutNameOrTypeIsFetchedUnderTheDefaults) {
  bot_.script("getFile", raw(get_file_answer("doc")));
  bot_.script("file:doc", json_answer(200, "plain words"));
  const std::string body =
      R"({"message":{"message_id":2,"chat":{"id":1,"type":"private"},"document":{"file_id":"d1"}}})";
  ASSERT_EQ(send(body).status, 200);
  const auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  const auto& att = evs[0].at("content").at("attachments").as_array();
  ASSERT_EQ(att.size(), 1u);
  // The update gives neither name nor type, so these values come from the defaults, and the
  // document is handled as a text file.
  EXPECT_EQ(att[0].at("filename"), "unknown.txt");
  EXPECT_EQ(att[0].at("mime_type"), "text/plain");
  EXPECT_EQ(att[0].at("type"), "text_file");
}

// Missing media must not cost the message: the caption is still published.
TEST_F(WebhookTest, WithoutABotTokenNoMediaIsFetched) {
  state_->telegram_bot_token.reset();
  const std::string body = R"({"message":{"message_id":2,"chat":{"id":1,"type":"private"},"caption":"v",)"
                           R"("voice":{"file_id":"v1","mime_type":"audio/ogg"}}})";
  ASSERT_EQ(send(body).status, 200);
  EXPECT_TRUE(bot_.calls().empty());
  const auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  // The key is left out altogether, not sent as an empty list.
  EXPECT_FALSE(evs[0].at("content").as_object().contains("attachments"));
}

// Runs the route on a real server, because the size limit and its refusal text belong to the
// mounted route and are not reached by calling the handler directly.
TEST_F(WebhookTest, TheRouteLimitsBodiesAndAnswersShutdown) {
  test::http::Loop loop;
  http::Router router;
  // The context shares state_, so the shutdown flag set further down reaches the server that is
  // already running.
  mount_webhook_route(router, "/webhook/telegram", context());
  auto running = test::http::start_server(loop, std::move(router), http::ServerOptions{});
  // Port and body are passed as parameters and not captured, so they are stored in the coroutine's
  // own frame.
  auto post = [&](std::string body) {
    return loop.run(
        [](std::uint16_t port, std::string body) -> asio::awaitable<test::http::RawResponse> {
          auto stream = co_await test::http::connect_to(port);
          boost::beast::flat_buffer buffer;
          auto req = test::http::make_request(boost::beast::http::verb::post, "/webhook/telegram", std::move(body));
          req.set(boost::beast::http::field::content_type, "application/json");
          // Sets Content-Length from the body, so it has to come after the body is in place.
          req.prepare_payload();
          auto res = co_await test::http::exchange(stream, std::move(req), buffer);
          co_return res;
        }(running.port, std::move(body)));
  };
  // A body declared one byte past 2 MiB is refused from its head, before it is read.
  const std::string head = "POST /webhook/telegram HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(lib::kWebhookBodyLimit + 1) + "\r\n\r\n{";
  // The head announces one byte more than the limit but a single byte follows, so an answer shows
  // that the server did not wait for the rest.
  const std::string refused = loop.run(test::http::send_raw(running.port, head));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
  EXPECT_TRUE(refused.ends_with("Failed to buffer the request body: length limit exceeded")) << refused;
  // Leading white space is valid JSON, so the padding brings the body to exactly the limit while
  // it still reads as an empty update.
  auto r = post(std::string(lib::kWebhookBodyLimit - 2, ' ') + "{}");
  EXPECT_EQ(r.result_int(), 200) << "a body of exactly 2 MiB refused";
  // The same kText would get a 200 otherwise, so the 503 comes from the flag alone.
  state_->shutting_down->store(true);
  r = post(kText);
  EXPECT_EQ(r.result_int(), 503);
  EXPECT_EQ(r.body(), "shutting down");
}

}  // namespace
}  // namespace velmar::gateway::adapters::telegram
