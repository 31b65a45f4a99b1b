/*
 * Calls the webhook handler directly with hand-built requests and checks the answer, the log line
 * and whether an event reached the tap. configure() comes first in nearly every test, since it
 * builds the adapter and the state that call() passes on. The handler's steps have a fixed order
 * that the tests rely on: size, rate limit, proof of the sender, parsing, decryption, then the
 * handshake or the event. A request meant to fail at a late step must therefore pass the earlier
 * ones.
 */
#include "gateway/src/adapters/feishu/webhook.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>

#include "base/crypto/hash.hpp"
#include "gateway/src/adapters/feishu/adapter.hpp"
#include "gateway/tests/adapters/feishu/feishu_fixture.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

namespace http = base::http;

// The members are public because the case tables reach them through a FeishuWebhook reference from
// inside a derived test class, which protected access would not allow.
class FeishuWebhook : public FeishuFixture {
 public:
  // The state with an adapter of `edit`ed settings; the bot is known.
  void configure(std::function<void(FeishuConfig&)> edit) {
    auto cfg = test_config();
    if (edit) edit(cfg);
    feishu = adapter(std::move(cfg));
    // The bot id is written under its write lock, as other coroutines may read it.
    rt.block_on([&]() -> boost::asio::awaitable<void> {
      auto g = co_await feishu->bot_identity().lock.write();
      feishu->bot_identity().open_id = "ou_bot";
    }());
    // Filled while it can still be changed, then kept as a pointer to const. The tap's channel
    // takes the place of the gateway's event channel, so a processed event can be read back.
    auto s = std::make_shared<lib::AppState>();
    s->feishu = feishu;
    s->event_tx = tap.channel;
    state = s;
  }

  // The event id and the message id are parameters because the handler remembers both, so a test
  // that sends several events needs new values for each. The header has no token unless one is
  // given. The content field is JSON in a string.
  static std::string event_doc(std::string event_id = "ev1", std::string message_id = "om_1",
                               std::optional<std::string> header_token = std::nullopt) {
    boost::json::object header{{"event_id", event_id}, {"event_type", "im.message.receive_v1"}};
    if (header_token) header["token"] = *header_token;
    boost::json::object m{{"message_id", message_id}, {"chat_id", "oc_1"},       {"chat_type", "p2p"},
                          {"message_type", "text"},   {"content", R"({"text":"hi"})"}};
    boost::json::object e{{"schema", "2.0"},
                          {"header", header},
                          {"event", {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}}, {"message", m}}}};
    return boost::json::serialize(e);
  }

  // The default peer is the loopback address, which call() lists as a trusted proxy. The forwarded
  // address therefore counts for default requests, but not when a test names another peer.
  http::ServerRequest request(std::string body, std::vector<http::Header> headers = {}, std::string peer = "127.0.0.1") {
    http::ServerRequest r;
    r.method = "POST";
    r.path = "/webhook/feishu";
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.peer_address = std::move(peer);
    return r;
  }

  // Headers signing `body` with `key`.
  static std::vector<http::Header> signed_headers(const std::string& key, const std::string& body) {
    const std::string ts = "1700000000", nonce = "abc";
    return {{"x-lark-request-timestamp", ts},
            {"x-lark-request-nonce", nonce},
            {"x-lark-signature", base::crypto::sha256_hex(ts + nonce + key + body)}};
  }

  // Blocks until the answer is there, so the inputs and the request outlive the coroutine that
  // uses them.
  http::ServerResponse call(http::ServerRequest req) {
    WebhookInputs in{state, lib::TrustedProxies::loopback(), inbound.path().string()};
    return rt.block_on(webhook(in, req));
  }

  std::shared_ptr<FeishuAdapter> feishu;
  std::shared_ptr<const lib::AppState> state;
  test_fakes::EventTap tap;
  velmar::test::TempDir inbound;
};

TEST_F(FeishuWebhook, WithoutAnAdapterTheAnswerIs503) {
  state = std::make_shared<lib::AppState>();
  EXPECT_EQ(call(request("{}")).status, 503);
}

// Either id alone is enough to recognise an event already handled: the repeated ev1 is dropped,
// and so is ev2, because it carries the known om_1. Both still get 200, so the sender sees them as
// delivered.
TEST_F(FeishuWebhook, ASignedEventIsProcessedOnceAndAnswered200) {
  LogLines logs;
  configure([](auto& c) { c.encrypt_key = Secret("ek"); });
  const auto body = event_doc();
  auto r = call(request(body, signed_headers("ek", body)));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  const auto ev = tap.next(rt);
  ASSERT_TRUE(ev.is_object());
  EXPECT_EQ(ev.at("content").at("text").as_string(), "hi");
  EXPECT_TRUE(logs.has("feishu webhook → gateway"));
  EXPECT_EQ(call(request(body, signed_headers("ek", body))).status, 200) << "a redelivery is answered 200";
  EXPECT_TRUE(tap.next(rt).is_null()) << "a redelivered event id was processed";
  const auto other = event_doc("ev2", "om_1");
  EXPECT_EQ(call(request(other, signed_headers("ek", other))).status, 200);
  EXPECT_TRUE(tap.next(rt).is_null()) << "a known message id under a new event id was processed";
}

TEST_F(FeishuWebhook, AnEncryptedEventIsDecryptedAndProcessed) {
  configure([](auto& c) { c.encrypt_key = Secret("ek"); });
  // The signature is made over the outer document with the encrypted text, so it can be checked
  // before anything is decrypted.
  const auto body = boost::json::serialize(boost::json::object{{"encrypt", encrypt("ek", event_doc())}});
  EXPECT_EQ(call(request(body, signed_headers("ek", body))).status, 200);
  EXPECT_TRUE(tap.next(rt).is_object());
}

// Each row breaks one step and keeps the earlier ones valid, so its status and log line show which
// step refused it. Rows about decryption are therefore signed correctly.
TEST_F(FeishuWebhook, RefusalsInStepOrder) {
  struct Case {
    const char* fault;
    std::function<void(FeishuConfig&)> config;
    std::function<http::ServerRequest(FeishuWebhook&)> req;
    int status;
    std::string log;  // "" : no log line of the handler expected
    std::string body = "";
  };
  const auto ek = [](FeishuConfig& c) { c.encrypt_key = Secret("ek"); };
  const auto vt = [](FeishuConfig& c) { c.verification_token = Secret("vt"); };
  // The size row is 1048576 + 1 bytes. The last row differs from the others: its sender is proven,
  // but the header is no record, so it is answered 200 and logged without an event.
  const std::vector<Case> cases = {
      {"one byte over 1 MiB accepted", ek,
       [](FeishuWebhook& t) { return t.request(std::string(kWebhookBodyLimit + 1, ' ')); }, 413,
       "feishu webhook body too large size=1048577"},
      {"nothing to verify with accepted", [](FeishuConfig&) {}, [](FeishuWebhook& t) { return t.request(event_doc()); },
       401, "feishu webhook rejected: nothing is configured to verify the sender"},
      {"a missing nonce ignored", ek,
       [](FeishuWebhook& t) {
         auto h = signed_headers("ek", event_doc());
         // Drops the nonce and leaves the time and the signature as they were.
         h.erase(h.begin() + 1);
         return t.request(event_doc(), h);
       },
       401, "feishu webhook rejected: missing signature headers"},
      {"an unreadable signature header read", ek,
       [](FeishuWebhook& t) {
         auto h = signed_headers("ek", event_doc());
         // Adds a byte outside ASCII. The header is then treated as missing, not as a wrong
         // signature, which the expected log line shows.
         h[2].value += "\x80";
         return t.request(event_doc(), h);
       },
       401, "feishu webhook rejected: missing signature headers"},
      {"a wrong signature accepted", ek,
       [](FeishuWebhook& t) { return t.request(event_doc(), signed_headers("other", event_doc())); }, 401,
       "feishu webhook rejected: invalid signature"},
      {"a body that is not JSON accepted", vt, [](FeishuWebhook& t) { return t.request("{not json"); }, 400,
       "feishu webhook parse error"},
      {"an encrypted body without a key accepted", vt,
       [](FeishuWebhook& t) { return t.request(R"({"encrypt":"AAAA","token":"vt"})"); }, 400,
       "feishu webhook: encrypted event but no FEISHU_ENCRYPT_KEY configured"},
      {"an undecryptable body accepted", ek,
       [](FeishuWebhook& t) {
         const std::string b = R"({"encrypt":"bm90IGVub3VnaA=="})";
         return t.request(b, signed_headers("ek", b));
       },
       400, "feishu webhook: decrypt failed err=encrypted data too short"},
      {"a decrypted text that is not JSON accepted", ek,
       [](FeishuWebhook& t) {
         const auto b = boost::json::serialize(boost::json::object{{"encrypt", t.encrypt("ek", "not json")}});
         return t.request(b, signed_headers("ek", b));
       },
       400, "feishu webhook: decrypted event parse error"},
      {"a challenge with a wrong token answered", vt,
       [](FeishuWebhook& t) { return t.request(R"({"challenge":"c","token":"bad","type":"url_verification"})"); }, 401,
       "feishu webhook: URL verification token mismatch"},
      {"an event with a wrong header token accepted", vt,
       [](FeishuWebhook& t) { return t.request(event_doc("ev1", "om_1", "bad")); }, 401,
       "feishu webhook rejected: invalid verification token"},
      {"a numeric header token skipped for the top-level one", vt,
       [](FeishuWebhook& t) {
         auto v = boost::json::parse(event_doc());
         // A token in the header takes precedence even when it is not a string. The correct
         // top-level token is not looked at, and the request is refused.
         v.at("header").as_object()["token"] = 5;
         v.as_object()["token"] = "vt";
         return t.request(boost::json::serialize(v));
       },
       401, "feishu webhook rejected: invalid verification token"},
      {"a header string read as a record", vt,
       [](FeishuWebhook& t) { return t.request(R"({"header":"h","token":"vt"})"); }, 200,
       "feishu webhook: event envelope parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    configure(c.config);
    const auto r = call(c.req(*this));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(logs.has(c.log)) << logs.all();
    // A short wait, because a row that passes has to sit through all of it.
    EXPECT_TRUE(tap.next(rt, std::chrono::milliseconds(20)).is_null()) << "a refused request was processed";
  }
}

// Either proof is enough when it is the one configured: the token in the header, the token at the
// top level when the header has none, or the signature. Every event has new ids, so a missing one
// cannot be put down to the duplicate check.
TEST_F(FeishuWebhook, TokenAndSignatureEachSufficeAlone) {
  configure([](auto& c) { c.verification_token = Secret("vt"); });
  EXPECT_EQ(call(request(event_doc("e1", "m1", "vt"))).status, 200) << "a correct token without signature headers";
  EXPECT_TRUE(tap.next(rt).is_object());
  auto v = boost::json::parse(event_doc("e2", "m2"));
  v.as_object()["token"] = "vt";
  EXPECT_EQ(call(request(boost::json::serialize(v))).status, 200) << "a top-level token when the header has none";
  EXPECT_TRUE(tap.next(rt).is_object());
  configure([](auto& c) { c.encrypt_key = Secret("ek"); });
  const auto b = event_doc("e3", "m3");
  EXPECT_EQ(call(request(b, signed_headers("ek", b))).status, 200) << "a signature without any token";
  EXPECT_TRUE(tap.next(rt).is_object());
}

// A challenge field makes the request a handshake, whatever the type says and even next to an
// event. A challenge that is not a string is answered with an empty one.
TEST_F(FeishuWebhook, UrlVerification) {
  struct Case {
    const char* fault;
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"the challenge not echoed", R"({"challenge":"abc","token":"vt","type":"url_verification"})", R"({"challenge":"abc"})"},
      {"a numeric challenge echoed", R"({"challenge":5,"token":"vt"})", R"({"challenge":""})"},
      {"an event with a challenge processed", R"({"challenge":"c","token":"vt","header":{"event_id":"x"},"event":{}})",
       R"({"challenge":"c"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    configure([](auto& cfg) { cfg.verification_token = Secret("vt"); });
    const auto r = call(request(c.body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(http::find_header(r.headers, "Content-Type").value_or(""), "application/json");
  }
  // The inner text has no token here; the signature over the outer body is the proof.
  configure([](auto& cfg) { cfg.encrypt_key = Secret("ek"); });
  const auto enc = boost::json::serialize(
      boost::json::object{{"encrypt", encrypt("ek", R"({"challenge":"inner","type":"url_verification"})")}});
  const auto r = call(request(enc, signed_headers("ek", enc)));
  EXPECT_EQ(r.body, R"({"challenge":"inner"})") << "an encrypted handshake";
}

// The encrypt field counts when it is a string. With the number 5 the body is read as a plain
// event, so its header token is checked as usual.
TEST_F(FeishuWebhook, APlainBodyWithANonStringEncryptIsPlain) {
  configure([](auto& c) { c.verification_token = Secret("vt"); });
  auto v = boost::json::parse(event_doc("e", "m", "vt"));
  v.as_object()["encrypt"] = 5;
  EXPECT_EQ(call(request(boost::json::serialize(v))).status, 200);
  EXPECT_TRUE(tap.next(rt).is_object());
}

// Each client gets 120 requests and the next one is refused. The unsigned bodies here would fail a
// later step, yet they count, so the limit is applied before the sender is verified.
TEST_F(FeishuWebhook, TheRateLimitKeysByTheClientAddress) {
  configure([](auto& c) { c.encrypt_key = Secret("ek"); });
  for (int i = 0; i < 120; ++i) ASSERT_NE(call(request("{}", {}, "203.0.113.9")).status, 429) << i;
  auto r = call(request("{}", {}, "203.0.113.9"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "rate limit exceeded");
  // This peer is not a trusted proxy, so the header it sends is ignored and its own address stays
  // the key.
  EXPECT_EQ(call(request("{}", {{"x-forwarded-for", "1.2.3.4"}}, "203.0.113.9")).status, 429)
      << "rotating x-forwarded-for evaded the limit";
  // Behind the trusted proxy the right-most forwarded address is the key. These 120 requests use
  // it up, so one more with that address alone is refused, while the proxy without the header
  // still has its own allowance.
  for (int i = 0; i < 120; ++i)
    ASSERT_NE(call(request("{}", {{"x-forwarded-for", "203.0.113.7, 198.51.100.7"}})).status, 429) << i;
  EXPECT_EQ(call(request("{}", {{"x-forwarded-for", "198.51.100.7"}})).status, 429)
      << "behind the loopback proxy the right-most address is the client";
  EXPECT_NE(call(request("{}", {}, "127.0.0.1")).status, 429) << "the proxy itself shares its clients' key";
  EXPECT_NE(call(request("{}", {}, "203.0.113.10")).status, 429) << "another peer shares the limited one's key";
  EXPECT_EQ(call(request(std::string(kWebhookBodyLimit + 1, ' '), {}, "203.0.113.9")).status, 413)
      << "the size step comes before the rate limit";
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu
