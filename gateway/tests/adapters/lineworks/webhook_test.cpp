/*
 * Drives incoming callbacks from the signed HTTP request to the event published for gateway
 * consumers. Some tests post through the webhook, which verifies, classifies and queues a callback
 * and answers before the event is processed. Others call the processing step directly and wait for
 * its end, which leaves out the queue and the signature. Results are read from the answer's
 * status, from a tap that receives published events, from the log and from the requests that
 * reached the fake service. The tap hands out events in order, so an event left unread would turn
 * up in a later check.
 */
#include <gtest/gtest.h>

#include "base/http/server.hpp"
#include "gateway/src/adapters/lineworks/process.hpp"
#include "gateway/src/adapters/lineworks/webhook.hpp"
#include "gateway/tests/adapters/lineworks/lineworks_fixture.hpp"
#include "test/support/eventually.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

namespace http = base::http;
using namespace std::chrono_literals;

// Without a channel the member is left out altogether, which makes the callback a direct chat with
// the user.
std::string text_callback(std::string_view user, std::string_view text, std::string_view channel = "") {
  boost::json::object source{{"userId", user}};
  if (!channel.empty()) source["channelId"] = channel;
  return boost::json::serialize(boost::json::object{
      {"type", "message"}, {"source", source}, {"content", boost::json::object{{"type", "text"}, {"text", text}}}});
}

// Builds a direct chat as well, since no channel id is ever set; an empty name leaves the fileName
// member out.
std::string file_callback(std::string_view user, std::string_view kind, std::string_view file_id,
                          std::string_view name = "") {
  boost::json::object content{{"type", kind}, {"fileId", file_id}};
  if (!name.empty()) content["fileName"] = name;
  return boost::json::serialize(boost::json::object{
      {"type", "message"}, {"source", boost::json::object{{"userId", user}}}, {"content", content}});
}

class LineWorksIntake : public LineWorksFixture {
 protected:
  // Built anew for each request. The adapter and the worker permits belong to the state, so tests
  // that must share them pass the same state again.
  std::shared_ptr<const LineWorksRouteContext> context(std::shared_ptr<const lib::AppState> s) {
    auto ctx = std::make_shared<LineWorksRouteContext>();
    ctx->state = std::move(s);
    ctx->inbound_dir = inbox.path().string();
    return ctx;
  }
  // Signs exactly the bytes given. A test that posts a different body with these headers gets a
  // signature mismatch.
  std::vector<http::Header> signed_headers(std::string_view body, std::string bot = "bot-1") {
    return {{"X-WORKS-Signature", sign_body(kBotSecret, body)}, {"X-WORKS-BotId", std::move(bot)}};
  }
  // Returns as soon as the webhook has answered. Processing may still be running then, so callers
  // wait on the tap and do not look at once.
  int post(std::shared_ptr<const lib::AppState> s, std::vector<http::Header> headers, std::string body) {
    return rt.block_on(webhook(context(std::move(s)), std::move(headers), std::move(body))).status;
  }
  int post(std::shared_ptr<const lib::AppState> s, std::string body) {
    // Has to happen before the call below. The body is moved there, and the order in which
    // arguments are evaluated is not fixed.
    auto h = signed_headers(body);
    return post(std::move(s), std::move(h), std::move(body));
  }
  // Runs the processing of one message in the test's own task.
  void process(std::shared_ptr<const lib::AppState> s, std::string body) {
    auto classified = classify_event(read_callback(body));
    // A fatal assertion leaves only this helper, not the calling test, and it needs a function
    // that returns void.
    ASSERT_TRUE(classified);
    // Blocks until the processing has ended, so a test can check the log and the requests directly
    // afterwards.
    rt.block_on(process_lineworks_event(s, s->lineworks, std::move(classified->event), std::move(classified->pending),
                                        inbox.path().string()));
  }
};

TEST_F(LineWorksIntake, RefusalsAnswerTheirStatusWithAnEmptyBodyAndLogTheirLine) {
  auto s = state(adapter());
  const std::string body = text_callback("trusted-u", "hi");
  const std::string good = sign_body(kBotSecret, body);
  struct Case {
    const char* fault;
    std::shared_ptr<const lib::AppState> state;
    std::vector<http::Header> headers;
    std::string body;
    int status;
    std::string log;
  };
  // Header names match in any case, but only the first signature header is read, so a good one
  // after a bad one does not help. A signature with bytes outside printable ASCII counts as
  // missing, not as invalid. A body that is correctly signed but cannot be parsed gets 400 and not
  // 401.
  const std::vector<Case> cases = {
      {"a callback accepted without an adapter", state(nullptr), signed_headers(body), body, 503,
       "WARN velmar_gateway::adapters::lineworks: lineworks webhook hit but adapter not configured"},
      {"a callback accepted without a signature", s, {{"X-WORKS-BotId", "bot-1"}}, body, 401,
       "lineworks webhook rejected: missing X-WORKS-Signature"},
      {"a header byte above 0x7E read as a signature", s, {{"x-works-signature", good + "\xc3\xa9"}, {"x-works-botid", "bot-1"}},
       body, 401, "lineworks webhook rejected: missing X-WORKS-Signature"},
      {"a signature without padding accepted", s,
       {{"x-works-signature", good.substr(0, good.size() - 1)}, {"x-works-botid", "bot-1"}}, body, 401,
       "lineworks webhook rejected: invalid signature"},
      {"a re-spaced body accepted", s, signed_headers(body), " " + body, 401, "lineworks webhook rejected: invalid signature"},
      {"a callback accepted without a bot id", s, {{"X-Works-Signature", good}}, body, 401,
       "lineworks webhook rejected: missing X-WORKS-BotId"},
      {"another bot's callback accepted", s, signed_headers(body, "bot-2"), body, 401,
       "lineworks webhook rejected: bot id mismatch got=bot-2 expected=bot-1"},
      {"a bot id compared without case", s, signed_headers(body, "BOT-1"), body, 401, "bot id mismatch"},
      {"a signed body that is no callback accepted", s, signed_headers(R"({"type":7})"), R"({"type":7})", 400,
       "WARN velmar_gateway::adapters::lineworks: lineworks webhook parse error: type: invalid type"},
      {"a second signature header read", s,
       {{"x-works-signature", "bad"}, {"x-works-signature", good}, {"x-works-botid", "bot-1"}}, body, 401,
       "invalid signature"},
  };
  for (const auto& c : cases) {
    // A fresh log for each case, because several cases expect the same line and an earlier one
    // must not satisfy a later check.
    LogLines logs;
    auto response = rt.block_on(webhook(context(c.state), c.headers, c.body));
    EXPECT_EQ(response.status, c.status) << c.fault;
    EXPECT_TRUE(response.body.empty()) << c.fault;
    EXPECT_TRUE(logs.has(c.log)) << c.fault << ": " << logs.all();
    EXPECT_FALSE(logs.has(std::string(kBotSecret))) << "the bot secret logged";
  }
  // One wait covers the whole table: null means that no event came within the time limit.
  EXPECT_TRUE(tap.next(rt, 100ms).is_null()) << "a refused callback published";
}

TEST_F(LineWorksIntake, AnAcceptedMessageIsPublishedAfterTheAnswer) {
  LogLines logs;
  auto s = state(adapter());
  EXPECT_EQ(post(s, text_callback("trusted-u", " hi there ")), 200);
  // The answer came before the event, so the wait is generous; it ends as soon as the event
  // arrives.
  auto event = tap.next(rt, 5s);
  ASSERT_TRUE(event.is_object()) << logs.all();
  const auto& e = event.as_object();
  EXPECT_EQ(e.at("platform").as_string(), "lineworks");
  EXPECT_EQ(e.at("channel").as_object().at("id").as_string(), "user:trusted-u");
  EXPECT_EQ(e.at("channel").as_object().at("type").as_string(), "user");
  EXPECT_EQ(e.at("content").as_object().at("text").as_string(), " hi there ") << "the text trimmed";
  EXPECT_EQ(e.at("message_id"), e.at("event_id"));
  EXPECT_TRUE(logs.has("INFO velmar_gateway::adapters::lineworks: lineworks \u2192 gateway channel=user:trusted-u "
                       "sender=trusted-u"))
      << logs.all();
  // A callback that leads to no event is still answered with 200, since nothing was wrong with the
  // request itself.
  EXPECT_EQ(post(s, R"({"type":"message","source":{"userId":"u"},"content":{"type":"text","text":"   "}})"), 200);
  EXPECT_EQ(post(s, R"({"type":"leave"})"), 200);
  EXPECT_TRUE(tap.next(rt, 200ms).is_null()) << "an ignored callback published";
}

// Room means a bounded number of waiting events. A callback beyond it is refused with 503 and is
// not queued, and an event stops counting as waiting once a worker starts on it, not when the
// worker is done.
TEST_F(LineWorksIntake, WithoutRoomOrConsumerACallbackIsRefused) {
  LogLines logs;
  // Each worker first sends the acknowledgement; the first one stalls.
  auto acked = config();
  acked.ack_message = "ack";
  auto s = state(adapter(acked));
  auto lonely = state(s->lineworks);
  // Replaces the event channel with one that nobody has subscribed to, while the adapter stays the
  // same.
  lonely->event_tx = std::make_shared<base::async::BroadcastChannel<std::string>>(4);
  EXPECT_EQ(post(lonely, text_callback("u", "hi")), 503) << "a callback taken without a consumer";
  EXPECT_TRUE(logs.has("ERROR velmar_gateway::adapters::lineworks: lineworks webhook refused: no gateway event consumer "
                       "attached"));
  // Eight workers held, 64 events waiting: the next one has no room.
  std::vector<base::async::Semaphore::Guard> held;
  // Takes the permits away from the workers, so that events pile up and none is processed before
  // the queue is full.
  for (int i = 0; i < 8; ++i) held.push_back(*s->lineworks_permits->try_acquire());
  for (int i = 0; i < 64; ++i) ASSERT_EQ(post(s, text_callback("trusted-u", "m" + std::to_string(i))), 200) << i;
  EXPECT_EQ(post(s, text_callback("trusted-u", "overflow")), 503) << "a 65th waiting event taken";
  EXPECT_TRUE(logs.has("lineworks webhook refused: ingress queue overflow (event dropped by full policy) event_id=evt_"))
      << logs.all();
  EXPECT_TRUE(tap.next(rt, 100ms).is_null()) << "an event processed without a worker permit";
  // The first acknowledgement sent will hang, which keeps the one started worker busy through the
  // next check.
  fake().script(boost::json::object{{"send", boost::json::array{"stall"}}});
  held.pop_back();  // one worker starts, and stalls: its waiting slot frees all the same
  // The worker starts in a task of its own, so the slot frees at some later moment and the post is
  // repeated until then. A refused try queues nothing, and the first accepted one ends the loop,
  // so exactly one more event is waiting.
  EXPECT_TRUE(velmar::test::eventually([&] { return post(s, text_callback("trusted-u", "again")) == 200; }, 2s))
      << "no room once a worker started on a waiting event";
  // Returns the other seven permits, so the remaining events can pass the stalled worker.
  held.clear();
  int published = 0;
  // The stalled one comes last, after the send's time limit.
  while (published < 65 && tap.next(rt, 10s).is_object()) ++published;
  EXPECT_EQ(published, 65);
}

// In a channel a message passes only if it mentions the bot, and the mention is cut from the
// published text. Direct chats are neither gated nor changed.
TEST_F(LineWorksIntake, ChannelMessagesNeedTheBotsMention) {
  LogLines logs;
  auto named = config();
  named.bot_name = "Bot";
  auto s = state(adapter(named));
  process(s, text_callback("trusted-u", "@Bot hello", "c-1"));
  auto e = tap.next(rt, 2s);
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(e.as_object().at("content").as_object().at("text").as_string(), "hello") << "the mention not removed";
  process(s, text_callback("trusted-u", "@Botty hi", "c-1"));
  EXPECT_TRUE(logs.has("INFO velmar_gateway::adapters::lineworks: lineworks channel message dropped (mention gating: "
                       "bot not mentioned) channel=c-1"));
  process(s, text_callback("trusted-u", "@Bot", "c-1"));
  // Covers the two calls before it: neither the longer name nor the bare mention, whose text is
  // empty once the name is cut, may reach the tap.
  EXPECT_TRUE(tap.next(rt, 100ms).is_null()) << "a message of the mention alone published";
  process(s, text_callback("trusted-u", "@Bot direct"));
  e = tap.next(rt, 2s);
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(e.as_object().at("content").as_object().at("text").as_string(), "@Bot direct") << "a direct chat gated";

  auto unnamed = config();
  // No name is configured and the lookup cannot connect, so the name stays unknown. The gate then
  // lets messages through, as it could not recognise a mention.
  unnamed.api_base = "http://127.0.0.1:1/v1.0";
  auto open = state(adapter(unnamed));
  process(open, text_callback("trusted-u", "no mention", "c-1"));
  EXPECT_TRUE(tap.next(rt, 2s).is_object()) << "the gate closed while the bot name is unknown";
  EXPECT_TRUE(logs.has("WARN velmar_gateway::adapters::lineworks: lineworks: bot name unavailable, mention gate fails open"));
  auto off = config();
  off.require_mention = false;
  auto ungated = state(adapter(off));
  process(ungated, text_callback("trusted-u", "no mention", "c-1"));
  EXPECT_TRUE(tap.next(rt, 2s).is_object()) << "a channel gated with the mention switched off";
}

// An attachment from a sender who is not trusted is still published, but as a record with size 0
// and a status that says why. The event is not dropped; just the acknowledgement and the download
// are withheld.
TEST_F(LineWorksIntake, OnlyTrustedSendersGetTheAcknowledgementAndTheDownload) {
  LogLines logs;
  auto acked = config();
  acked.ack_message = "Working on it";
  auto s = state(adapter(acked));
  auto gateless = state(s->lineworks);
  // Without a gate nobody vouches for a sender, so even the user whom the fixture's gate accepts
  // is treated as not trusted.
  gateless->gate_hook = nullptr;
  const struct {
    std::shared_ptr<lib::AppState> state;
    const char* user;
    const char* kind;
    // The type in the published attachment, which may differ from the callback's kind: audio that
    // was not fetched appears as "text_file".
    const char* type;
    const char* fault;
  } cases[] = {
      {s, "stranger", "image", "image", "an untrusted sender's image fetched"},
      {s, "stranger", "audio", "text_file", "an untrusted sender's audio fetched or typed as audio"},
      {gateless, "trusted-u", "image", "image", "a sender trusted without a gate"},
  };
  for (const auto& c : cases) {
    fake().reset();
    SetUp();
    process(c.state, file_callback(c.user, c.kind, "F1"));
    auto e = tap.next(rt, 2s);
    ASSERT_TRUE(e.is_object()) << c.fault;
    const auto& atts = e.as_object().at("content").as_object().at("attachments").as_array();
    ASSERT_EQ(atts.size(), 1u) << c.fault;
    const auto& a = atts[0].as_object();
    EXPECT_EQ(a.at("type").as_string(), c.type) << c.fault;
    EXPECT_EQ(a.at("filename").as_string(), "lineworks_F1") << c.fault;
    EXPECT_EQ(a.at("mime_type").as_string(), "application/octet-stream") << c.fault;
    EXPECT_EQ(a.at("size").as_int64(), 0) << c.fault;
    EXPECT_EQ(a.at("status").as_string(), "security rejected: sender not authorized; attachment not downloaded")
        << c.fault;
    // Empty means no acknowledgement, no download and not even a token request.
    EXPECT_TRUE(fake().requests().empty()) << c.fault << ": a request was made";
  }
  EXPECT_TRUE(logs.has("lineworks: sender not trusted \u2014 attachment download skipped sender=stranger"));

  // Stores a file in the fake service under the id that the next callback names, so the download
  // has something to fetch.
  fake().call("/__file", boost::json::object{{"id", "T1"}, {"b64", "aGVsbG8="}, {"type", "text/plain"}});
  process(s, file_callback("trusted-u", "file", "T1", "notes.txt"));
  auto e = tap.next(rt, 5s);
  ASSERT_TRUE(e.is_object());
  const auto& a = e.as_object().at("content").as_object().at("attachments").as_array().at(0).as_object();
  // A status is set on the refused attachments above, so its absence marks a completed download.
  EXPECT_FALSE(a.contains("status")) << boost::json::serialize(a);
  auto all = fake().requests();
  std::vector<std::string> order;
  for (const auto& r : all) order.emplace_back(r.as_object().at("method").as_string());
  const auto sends = requests("POST", "/v1.0/bots/bot-1/users/trusted-u/messages");
  ASSERT_EQ(sends.size(), 1u) << "no acknowledgement for a trusted sender";
  // Compared as text, so the order of the members and the lack of blanks are checked too.
  EXPECT_EQ(sends[0].at("body").as_string(), R"({"content":{"type":"text","text":"Working on it"}})");
  // Positions in the fake's record of requests, which stands for the order of arrival. If no
  // download was made, its position stays 0 and the comparison below fails, so that case cannot
  // pass unnoticed.
  std::size_t ack_at = 0;
  std::size_t download_at = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string target(all[i].as_object().at("target").as_string());
    if (target.find("/messages") != std::string::npos) ack_at = i;
    if (target.find("/attachments/") != std::string::npos) download_at = i;
  }
  EXPECT_LT(ack_at, download_at) << "the download started before the acknowledgement";
}

// Calls the processing directly, because the webhook would already refuse a callback without a
// consumer. This is the case where the consumer goes away after the callback was accepted: the
// sender has had its answer, so the log line is the only trace left.
TEST_F(LineWorksIntake, AnEventThatFindsNoReceiverIsLoggedAsLost) {
  LogLines logs;
  auto s = state(adapter());
  s->event_tx = std::make_shared<base::async::BroadcastChannel<std::string>>(4);
  process(s, text_callback("trusted-u", "hi"));
  EXPECT_TRUE(logs.has("ERROR velmar_gateway::adapters::lineworks: lineworks: event enqueue failed after ack \u2014 event "
                       "lost err="))
      << logs.all();
}

}  // namespace
}  // namespace velmar::gateway::adapters::lineworks
