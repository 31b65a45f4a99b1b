/*
 * Hands payloads directly to handle_ws_message, with no socket involved, and judges the outcome
 * from two places: the events published on the tap and the captured log lines. The payloads are
 * plain events, documents that must be ignored, and encrypted envelopes. A null from the tap is
 * how a case sees that nothing was published. In every test the log capture is created before the
 * adapter, so lines written while the adapter is built are searched too.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "gateway/src/adapters/feishu/ws.hpp"
#include "gateway/tests/adapters/feishu/feishu_fixture.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

class FeishuWsMessage : public FeishuFixture {
 protected:
  std::shared_ptr<FeishuAdapter> make(FeishuConfig cfg = test_config()) {
    auto a = adapter(std::move(cfg));
    // The closure is a temporary that lives to the end of this full expression. block_on finishes
    // the coroutine within it, so the captured references stay valid; spawning the coroutine
    // instead would leave them dangling.
    rt.block_on([&]() -> boost::asio::awaitable<void> {
      // The write guard is held until the coroutine ends, so the id is in place before make
      // returns and before a payload is handled.
      auto g = co_await a->bot_identity().lock.write();
      a->bot_identity().open_id = "ou_bot";
    }());
    return a;
  }
  void handle(std::shared_ptr<FeishuAdapter> a, const std::string& payload) {
    // The inputs name the webhook path, yet the first test expects the long connection's log line.
    // The path reported must therefore come from handle_ws_message and not from this field.
    ProcessInputs in{a, tap.channel, inbound.path().string(), IntakePath::Webhook};
    rt.block_on(handle_ws_message(std::move(in), payload));
  }
  static std::string doc(std::string event_id, std::string message_id, std::string text = "hello") {
    // The content field is itself a serialized JSON string inside the document, so "hello" travels
    // as {"text":"hello"} in escaped form.
    boost::json::object content{{"text", text}};
    boost::json::object m{{"message_id", message_id}, {"chat_id", "oc_1"}, {"chat_type", "p2p"},
                          {"message_type", "text"}, {"content", boost::json::serialize(content)}};
    boost::json::object e{{"header", {{"event_id", event_id}}},
                          {"event", {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}, {"sender_type", "user"}}},
                                     {"message", m}}}};
    return boost::json::serialize(e);
  }
  test_fakes::EventTap tap;
  velmar::test::TempDir inbound;
};

TEST_F(FeishuWsMessage, AnEventIsProcessedAsALongConnectionEvent) {
  LogLines logs;
  auto a = make();
  handle(a, doc("ev_1", "om_1"));
  const auto ev = tap.next(rt);
  // A hard assertion, because reading members of a null event below would throw and hide the log
  // output.
  ASSERT_TRUE(ev.is_object()) << logs.all();
  EXPECT_EQ(ev.at("content").at("text").as_string(), "hello");
  EXPECT_TRUE(logs.has("feishu → gateway channel=oc_1")) << "not processed on the long connection's path\n" << logs.all();
  EXPECT_FALSE(logs.has("feishu webhook → gateway"));
  EXPECT_TRUE(logs.has("feishu ws event sender sender_type=user sender_id=ou_user")) << logs.all();

  // The same event id again, with another message id: dropped at the event id.
  handle(a, doc("ev_1", "om_2"));
  EXPECT_TRUE(tap.next(rt).is_null()) << "a repeated event id was processed";
}

TEST_F(FeishuWsMessage, PayloadsThatAreNotProcessed) {
  struct Case {
    const char* fault;
    std::string payload;
    const char* line;  // logged, or "" for nothing of this module
  };
  const std::vector<Case> cases = {
      {"a challenge processed or answered", R"({"challenge":"c-123","type":"url_verification"})",
       "feishu ws challenge received (ignored in WS mode) challenge=c-123"},
      {"a payload that is not JSON logged or processed", "not json", ""},
      {"a document of the wrong shape processed", R"({"header":"x"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    // A new adapter for each case keeps state such as remembered event ids from carrying over.
    auto a = make();
    handle(a, c.payload);
    EXPECT_TRUE(tap.next(rt).is_null());
    if (*c.line) {
      EXPECT_TRUE(logs.has(c.line)) << logs.all();
    } else {
      // Counts lines under the module's log name at any level, so building the adapter must be as
      // quiet there as handling the payload.
      EXPECT_EQ(logs.count("velmar_gateway::adapters::feishu"), 0U) << logs.all();
    }
  }
}

// An encrypted payload is decrypted with the encrypt key and handled as any
// other; without the key, or with the wrong one, it is dropped with a line.
TEST_F(FeishuWsMessage, EncryptedPayloads) {
  struct Case {
    const char* fault;
    // With nullopt the configuration's encrypt key is left untouched.
    std::optional<std::string> key;  // the adapter's
    bool published;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"an encrypted event lost", "enc-key-1", true, ""},
      {"an encrypted event dropped silently without a key", std::nullopt, false, "reason=FEISHU_ENCRYPT_KEY is not set"},
      {"a wrong key's failure not logged", "another-key", false, "reason=aes decrypt failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    auto cfg = test_config();
    if (c.key) cfg.encrypt_key = Secret(*c.key);
    auto a = make(std::move(cfg));
    ++n;
    // Gives ids such as ev_enc1 and om_enc1, different in every case, so no case can be dropped as
    // a repeat of an earlier one.
    const std::string id = "enc" + std::to_string(n);
    // The payload is encrypted with enc-key-1 in every case; only the adapter's key varies. That
    // makes "another-key" a true mismatch.
    const boost::json::object body{{"encrypt", encrypt("enc-key-1", doc("ev_" + id, "om_" + id))}};
    handle(a, boost::json::serialize(body));
    const auto ev = tap.next(rt);
    EXPECT_EQ(ev.is_object(), c.published) << logs.all();
    if (*c.reason) {
      EXPECT_TRUE(logs.has("feishu ws: encrypted event could not be decrypted")) << logs.all();
      EXPECT_TRUE(logs.has(c.reason)) << logs.all();
    }
    EXPECT_FALSE(logs.has("enc-key-1")) << "the key reached a log line";
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu
