// The webhook's answers and the background task: signatures checked against
// @line/bot-sdk's validateSignature, the records, the permits, the reply
// token cache and the events published.
#include "gateway/src/adapters/line/webhook.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/http/server.hpp"
#include "base/net/address.hpp"
#include "test/support/http/server_fixture.hpp"
#include "gateway/src/lib/registration.hpp"
#include "gateway/tests/adapters/line/line_fixture.hpp"

namespace velmar::gateway::adapters::line {
namespace {

namespace http = base::http;
using namespace std::chrono_literals;

// Signatures cover these exact bytes, so tests sign and post this one constant. Any edit to a copy
// of it, even a blank, needs a new signature.
const std::string kText =
    R"({"destination":"Ubot","events":[{"type":"message","replyToken":"rt-1","source":{"type":"user","userId":"U1"},)"
    R"("message":{"id":"m1","type":"text","text":"hello"}}]})";

class LineWebhook : public LineFixture {
 protected:
  // Calls the handler directly, without a router or server, and returns the status it answers.
  // Events are published by a background task that may still be running then, so tests wait for
  // them through the tap.
  int post(std::shared_ptr<const lib::AppState> s, std::vector<http::Header> headers, std::string body) {
    return rt.block_on(webhook(context(std::move(s)), headers, std::move(body)));
  }
  // Asks the SDK for its verdict on the same body and signature. The body travels as Base64
  // because a JSON string cannot carry arbitrary bytes such as 0xFF.
  bool oracle(std::string_view body, std::string_view signature) {
    boost::json::object o{{"body_b64", b64(body)}, {"secret", kSecret}, {"signature", signature}};
    return fake().call("/__validate", o).at("ok").as_bool();
  }
};

// Each case expects one status, one warning and either an event or none. The order of checks
// matters: the signature is verified before the body is parsed, so unsigned input gets 401 and
// only signed input can get 400.
TEST_F(LineWebhook, SignatureAndRecordChecksAnswerTheirStatusAndLine) {
  auto state = make_state();
  auto no_secret = make_state();
  no_secret->line_channel_secret.reset();
  auto empty_secret = make_state();
  empty_secret->line_channel_secret = base::log::Secret("");
  const std::string good = sign(kText);
  // The same JSON value as the shared body with blanks added after some colons. Its old signature
  // must fail, so the check has to run over the received bytes and not over a parsed and rewritten
  // body.
  const std::string respaced =
      R"({"destination": "Ubot", "events": [{"type":"message","replyToken":"rt-1","source":{"type":"user","userId":"U1"},)"
      R"("message":{"id":"m1","type":"text","text":"hello"}}]})";
  struct Case {
    const char* fault;
    std::shared_ptr<const lib::AppState> state;
    std::vector<http::Header> headers;
    std::string body;
    int status;
    std::string log;  // "" : no WARN line
    bool published;
  };
  // A SHA-256 digest of 32 bytes gives 44 Base64 characters, the last one padding, so `substr(0,
  // 43)` removes just the `=`. The case with a leading blank replaces the first character and
  // keeps the length at 44, so a length check alone would not refuse it. The unsigned `not json`
  // body must give 401, not 400, which fixes the order of the two checks. Of two signature headers
  // the first counts, and names match in either case.
  const std::vector<Case> cases = {
      {"a call accepted without a secret", no_secret, {{"x-line-signature", good}}, kText, 401, "", false},
      {"an empty secret taken as a key", empty_secret, {{"x-line-signature", sign(kText, "")}}, kText, 401, "", false},
      {"a call without a signature accepted", state, {}, kText, 401, "LINE webhook rejected: missing X-Line-Signature",
       false},
      {"a header byte above 0x7E read as a signature", state, {{"x-line-signature", good + "\xc3\xa9"}}, kText, 401,
       "LINE webhook rejected: missing X-Line-Signature", false},
      {"a wrong signature accepted", state, {{"x-line-signature", sign(kText, "other")}}, kText, 401,
       "LINE webhook rejected: invalid signature", false},
      {"a re-spaced body accepted", state, {{"x-line-signature", good}}, respaced, 401,
       "LINE webhook rejected: invalid signature", false},
      {"a signature without its padding accepted", state, {{"x-line-signature", good.substr(0, 43)}}, kText, 401,
       "LINE webhook rejected: invalid signature", false},
      {"a leading blank stripped off the signature", state, {{"x-line-signature", " " + good.substr(1)}}, kText, 401,
       "LINE webhook rejected: invalid signature", false},
      {"characters after the signature ignored", state, {{"x-line-signature", good + "AA"}}, kText, 401,
       "LINE webhook rejected: invalid signature", false},
      {"a bad signature answered as a parse error", state, {{"x-line-signature", sign("x")}}, "not json", 401,
       "LINE webhook rejected: invalid signature", false},
      {"a signed body that is not JSON accepted", state, {{"x-line-signature", sign("not json")}}, "not json", 400,
       "LINE webhook parse error: ", false},
      {"a signed event without type accepted", state, {{"x-line-signature", sign(R"({"events":[{}]})")}},
       R"({"events":[{}]})", 400, "LINE webhook parse error: events[0]: missing field `type`", false},
      {"the header name compared with its case", state, {{"X-Line-Signature", good}}, kText, 200, "", true},
      {"only the first signature header read", state, {{"x-line-signature", good}, {"x-line-signature", "x"}}, kText, 200,
       "", true},
      {"an empty event list refused", state, {{"x-line-signature", sign(R"({"events":[]})")}}, R"({"events":[]})", 200,
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    EXPECT_EQ(post(c.state, c.headers, c.body), c.status);
    if (c.log.empty()) {
      EXPECT_EQ(logs.count("WARN"), 0u) << logs.all();
    } else {
      // The same warning must not also contain the expected signature or key; the text after the
      // colon names the reason only, and for parse errors it continues with the reader's own
      // message.
      EXPECT_TRUE(logs.has("WARN velmar_gateway::adapters::line: " + c.log)) << logs.all();
    }
    // Waits up to 3 s for an expected event but only 200 ms to conclude that none came. Taking the
    // event also empties the tap, which all cases share, so that it is not counted for the next
    // case.
    const auto event = tap.next(rt, c.published ? 3000ms : 200ms);
    EXPECT_EQ(!event.is_null(), c.published);
    EXPECT_FALSE(logs.has(kSecret));
  }
}

// Runs both checks on the same pairs and compares only whether they agree, so a fault shared with
// sign() itself would show up as a disagreement with the SDK's result.
TEST_F(LineWebhook, TheBrokersVerdictOnBodiesAgreesWithTheSdk) {
  const std::string respaced = kText.substr(0, 1) + " " + kText.substr(1);
  const std::string good = sign(kText);
  struct Case {
    const char* what;
    std::string body;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"the signed body", kText, good},
      {"a re-spaced body", respaced, good},
      {"another key's signature", kText, sign(kText, "other")},
      {"a body of raw bytes", std::string("\x00\xff{}", 4), sign(std::string("\x00\xff{}", 4))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(signature_matches(kSecret, c.body, c.signature), oracle(c.body, c.signature));
  }
  // Kept out of the table because the two disagree here: without the final `=` the SDK still
  // accepts the signature and the broker does not.
  EXPECT_TRUE(oracle(kText, good.substr(0, 43))) << "the SDK is lenient here; the broker refuses it alone";
  EXPECT_FALSE(signature_matches(kSecret, kText, good.substr(0, 43)));
}

// Of the three events only the first both carries a token and is published. The second has no
// token, and the third is a follow event, which is skipped along with its token.
TEST_F(LineWebhook, TheTokenIsCachedUnderThePublishedEventIdBeforeItIsPublished) {
  auto state = make_state();
  const std::string body =
      R"({"events":[{"type":"message","replyToken":"rt-1","source":{"type":"user","userId":"U1"},"message":{"id":"m1","type":"text","text":"one"}},)"
      R"({"type":"message","source":{"type":"user","userId":"U1"},"message":{"id":"m2","type":"text","text":"two"}},)"
      R"({"type":"follow","replyToken":"rt-3","source":{"type":"user","userId":"U1"}}]})";
  // The manual clock moves only when a test advances it, so the stored instant can be compared for
  // equality.
  const auto received = clock.now_steady();
  ASSERT_EQ(post(state, {{"x-line-signature", sign(body)}}, body), 200);
  const auto first = tap.next(rt, 3000ms);
  const auto second = tap.next(rt, 3000ms);
  ASSERT_TRUE(first.is_object() && second.is_object());
  EXPECT_EQ(first.at("content").at("text"), "one") << "events published out of body order";
  EXPECT_EQ(second.at("content").at("text"), "two");
  EXPECT_TRUE(tap.next(rt).is_null()) << "a follow event published";
  // The background task writes this map, hence the lock. Since a token is cached before its event
  // is published, the entry must exist once the event has come out of the tap; in the other order
  // a fast reply could miss its token.
  std::lock_guard lock(state->line_reply_tokens->mu);
  const auto& entries = state->line_reply_tokens->entries;
  ASSERT_EQ(entries.size(), 1u) << "an event without replyToken cached, or a skipped event's token kept";
  const auto it = entries.find(std::string(first.at("event_id").as_string()));
  ASSERT_NE(it, entries.end()) << "the token not under the published event id";
  EXPECT_EQ(it->second.first, "rt-1");
  EXPECT_EQ(it->second.second, received) << "the received-at instant not taken at the call";
}

// The capacity is 10,000 entries. At that size, entries of 50 s or more are dropped first, and the
// new token is refused only if that frees no room. The limit matches the reply side, where a token
// of 49.9 s is still usable.
TEST_F(LineWebhook, AFullCacheDropsOnlyTokensTooOldToUse) {
  const auto now = clock.now_steady();
  struct Case {
    const char* fault;
    std::size_t young;                // entries 49.9 s old
    std::size_t old;                  // entries 50 s old
    bool cached;
    std::size_t size_after;
  };
  // In the last case 9,990 young and 10 old entries fill the cache. Dropping the old ones leaves
  // 9,990 and the insert makes 9,991. In the first case 9,999 entries plus the new one just reach
  // 10,000.
  const Case cases[] = {
      {"an insert refused below the capacity", 9'999, 0, true, 10'000},
      {"a cache of young tokens overfilled", 10'000, 0, false, 10'000},
      {"a full cache never pruned of tokens no reply can use", 9'990, 10, true, 9'991},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    lib::LineReplyTokens tokens;
    for (std::size_t i = 0; i < c.young; ++i) tokens.entries["y" + std::to_string(i)] = {"t", now - 49'900ms};
    for (std::size_t i = 0; i < c.old; ++i) tokens.entries["o" + std::to_string(i)] = {"t", now - 50s};
    // Created after the cache is filled, so the lines checked below come from the one insert.
    LogLines logs;
    EXPECT_EQ(cache_reply_token(tokens, "evt_new", "tok", now, now), c.cached);
    EXPECT_EQ(tokens.entries.size(), c.size_after);
    EXPECT_EQ(tokens.entries.count("evt_new"), c.cached ? 1u : 0u);
    if (c.cached) {
      EXPECT_TRUE(logs.has("INFO velmar_gateway::adapters::line: cached LINE replyToken event_id=evt_new")) << logs.all();
    } else {
      EXPECT_TRUE(logs.has("WARN velmar_gateway::adapters::line: reply token cache full, skipping insert size=10000"))
          << logs.all();
    }
  }
}

// Holds all permits of the state, starts a call that has to wait, moves the clock and frees one
// permit. The token's stored instant must still be the one from before the wait.
TEST_F(LineWebhook, ANinthCallWaitsForAPermitAndItsInstantIsTakenBeforeTheWait) {
  auto state = make_state();
  std::vector<base::async::Semaphore::Guard> held;
  for (int i = 0; i < 8; ++i) held.push_back(*state->line_permits->try_acquire(1));
  const auto before = clock.now_steady();
  auto ctx = context(state);
  std::promise<int> answered;
  // The future must be taken before the promise is moved into the coroutine below.
  auto answer = answered.get_future();
  // Spawned on the runtime because post() would block this thread, which still has to release the
  // permit the call is waiting for.
  base::async::spawn(
      rt.executor(),
      [](std::shared_ptr<const LineContext> ctx, std::promise<int> p) -> boost::asio::awaitable<void> {
        std::vector<http::Header> headers{{"x-line-signature", sign(kText)}};
        p.set_value(co_await webhook(ctx, headers, kText));
      }(ctx, std::move(answered)),
      "ninth call");
  // The 300 ms also give the call time to take its instant before the clock moves on the next
  // line.
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "answered while 8 tasks run";
  clock.advance(60s);
  // Destroying one guard returns one permit, which is enough for the waiting call.
  held.pop_back();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 200);
  const auto event = tap.next(rt, 3000ms);
  ASSERT_TRUE(event.is_object());
  std::lock_guard lock(state->line_reply_tokens->mu);
  const auto it = state->line_reply_tokens->entries.find(std::string(event.at("event_id").as_string()));
  ASSERT_NE(it, state->line_reply_tokens->entries.end());
  // The clock now reads 60 s later than this instant, so the token already counts as 60 s old,
  // past the 50 s limit for a reply. An instant taken after the wait would make it look fresh.
  EXPECT_EQ(it->second.second, before) << "the wait for a permit not counted against the token's age";
}

// Goes through a real server and router, unlike the other tests, because the body limit, the
// method check and the path belong to the route.
TEST_F(LineWebhook, TheRouteRefusesLargeBodiesOtherMethodsAndCallsWhileShuttingDown) {
  auto state = make_state();
  state->line_webhook_path = "/hooks/line";
  // Without a secret, any body that reaches the handler is answered with 401. That tells a call
  // the handler saw apart from one the server refused earlier with 405 or 413.
  state->line_channel_secret.reset();
  http::Router router;
  // The route must be mounted before the router is moved into the server.
  mount_line_webhook(router, context(state));
  http::Server server(rt.executor(), std::move(router));
  // Port 0 lets the system pick a free port, so server.port() can be used only after the bind.
  rt.block_on(server.bind(base::net::parse_listen_address("127.0.0.1:0")));
  server.start();
  auto send = [&](std::string method, std::size_t size) {
    http::Request req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/hooks/line";
    req.body = std::string(size, 'x');
    req.timeout = 10s;
    return rt.block_on(client->fetch(std::move(req)));
  };
  struct Case {
    const char* fault;
    const char* method;
    std::size_t size;
    int status;
  };
  // A body of exactly the limit must pass and reach the handler, hence 401 with an empty body. One
  // byte more is tested below.
  const Case cases[] = {
      {"a body at the limit refused by the framework", "POST", lib::kWebhookBodyLimit, 401},
      {"another method handled", "GET", 0, 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto r = send(c.method, c.size);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, "");
    }
  }
  // A body declared one byte past the limit is refused from its head (sent
  // raw: the server closes before taking such a body, which a client may
  // report as a failed send).
  const std::string head = "POST /hooks/line HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                           std::to_string(lib::kWebhookBodyLimit + 1) + "\r\n\r\n{";
  // Only the head and a single body byte are sent, so the 413 has to come from the declared
  // length; a server that waited for the rest would not answer.
  const std::string refused = rt.block_on(velmar::test::http::send_raw(server.port(), head));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << "a body over the limit read: " << refused;
  // The mounted context shares this state, so setting the flag now affects calls made from here
  // on. The secret is still unset, so 503 in place of 401 shows that the shutdown check comes
  // first.
  state->shutting_down->store(true);
  auto r = send("POST", 2);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "shutting down");
  // Stopped while the runtime is still running and before the server object leaves its scope.
  rt.block_on(server.stop(0ms));
}

}  // namespace
}  // namespace velmar::gateway::adapters::line
