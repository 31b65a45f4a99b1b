#include "core/src/gateway/adapter.hpp"

#include <gtest/gtest.h>

#include "core/tests/gateway/gateway_test_support.hpp"

namespace velmar::core::gateway {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using chat::ChannelRef;
using chat::MessageRef;
using testing::LogCapture;
using testing::RecordingSink;

enum class Answer { None, Success, SuccessNoIds, Failure, FailureNoError };

struct Rig {
  base::async::Runtime rt{2};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  PendingPtr pending = std::make_shared<PendingMap>();
  std::shared_ptr<GatewayAdapter> adapter;

  Rig(std::string platform, bool streaming, Answer answer) {
    GatewayTimings t;
    t.reply_wait = 300ms;
    t.topic_wait = 300ms;
    t.feishu_edit_wait = 200ms;
    adapter = std::make_shared<GatewayAdapter>(GatewayAdapterSettings{std::move(platform), streaming, true, true},
                                               std::make_shared<GatewayWriter>(sink), pending, t);
    sink->pending = pending;
    sink->answer = [answer](const std::string& id, const bj::value&) -> std::optional<GatewayResponse> {
      GatewayResponse r;
      r.schema = std::string(kResponseSchema);
      r.request_id = id;
      switch (answer) {
        case Answer::None: return std::nullopt;
        case Answer::Success:
          r.success = true;
          r.message_id = "m42";
          r.thread_id = "topic7";
          break;
        case Answer::SuccessNoIds: r.success = true; break;
        case Answer::Failure:
          r.success = false;
          r.error = "chat gone";
          break;
        case Answer::FailureNoError: r.success = false; break;
      }
      return r;
    };
  }
  size_t pending_size() {
    return testing::run_on(rt, [&]() -> boost::asio::awaitable<size_t> {
      auto g = co_await pending->lock.lock();
      co_return pending->entries.size();
    });
  }
  bj::object last_frame() { return bj::parse(sink->frames().back()).as_object(); }
};

ChannelRef channel(std::string platform, bool origin = true) {
  ChannelRef c;
  c.platform = std::move(platform);
  c.channel_id = "c1";
  c.thread_id = "t1";
  if (origin) c.origin_event_id = "evt_1";
  return c;
}

TEST(GatewayAdapter, SendsWaitOnlyWhileStreamingAndReadTheResponse) {
  const struct {
    bool streaming;
    Answer answer;
    const char* id;     // the returned message id, or "" for an error
    const char* error;  // the error text
    const char* log;    // a line that must appear
  } cases[] = {
      {false, Answer::Success, "gw_sent", "", ""},
      {true, Answer::Success, "m42", "", ""},
      {true, Answer::SuccessNoIds, "gw_sent", "", ""},
      {true, Answer::None, "gw_sent", "", "gateway reply timed out"},
      {true, Answer::Failure, "", "gateway reported failure: chat gone", "gateway replied with failure"},
      {true, Answer::FailureNoError, "", "gateway reported failure: gateway reported failure", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + c.error);
    LogCapture logs;
    Rig rig("telegram", c.streaming, c.answer);
    std::string got_id, got_error;
    testing::run_on(rig.rt, [&]() -> boost::asio::awaitable<void> {
      try {
        const ChannelRef ch = channel("telegram");
        auto ref = co_await rig.adapter->send_message(ch, "hello");
        got_id = ref.message_id;
        EXPECT_EQ(ref.channel, channel("telegram"));
      } catch (const base::Error& e) {
        got_error = e.what();
      }
    });
    EXPECT_EQ(got_id, c.id);
    EXPECT_EQ(got_error, c.error);
    if (*c.log) {
      EXPECT_TRUE(logs.has(c.log));
    }
    const auto frame = rig.last_frame();
    EXPECT_EQ(frame.contains("request_id"), c.streaming);
    EXPECT_EQ(frame.at("reply_to"), "evt_1");
    EXPECT_FALSE(frame.contains("command"));
    EXPECT_EQ(rig.pending_size(), 0u);
  }
}

TEST(GatewayAdapter, FrameFieldsOfEveryOperation) {
  Rig rig("telegram", false, Answer::Success);
  MessageRef msg{channel("telegram"), "m5"};
  testing::run_on(rig.rt, [&]() -> boost::asio::awaitable<void> {
    const ChannelRef no_origin = channel("telegram", false);
    const ChannelRef with_origin = channel("telegram");
    std::optional<std::string> outcome = "cancelled";
    co_await rig.adapter->send_terminal_message(no_origin, "", std::move(outcome));
    co_await rig.adapter->send_message_with_reply(with_origin, "re", "q1");
    co_await rig.adapter->add_reaction(msg, "👍");
    co_await rig.adapter->remove_reaction(msg, "👍");
    co_await rig.adapter->edit_message(msg, "new");
    co_await rig.adapter->delete_message(msg);
  });
  const auto f = rig.sink->frames();
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0],
            R"({"schema":"velmar.gateway.reply.v1","reply_to":"","platform":"telegram","channel":{"id":"c1","thread_id":"t1"},"content":{"type":"text","text":""},"command":"finish_turn:cancelled"})");
  EXPECT_EQ(f[1],
            R"({"schema":"velmar.gateway.reply.v1","reply_to":"evt_1","platform":"telegram","channel":{"id":"c1","thread_id":"t1"},"content":{"type":"text","text":"re"},"quote_message_id":"q1"})");
  EXPECT_EQ(f[2],
            R"({"schema":"velmar.gateway.reply.v1","reply_to":"m5","platform":"telegram","channel":{"id":"c1","thread_id":"t1"},"content":{"type":"text","text":"👍"},"command":"add_reaction"})");
  EXPECT_NE(f[3].find(R"("command":"remove_reaction")"), std::string::npos);
  EXPECT_NE(f[4].find(R"("reply_to":"m5")"), std::string::npos);
  EXPECT_NE(f[4].find(R"("command":"edit_message")"), std::string::npos);
  EXPECT_EQ(f[5],
            R"({"schema":"velmar.gateway.reply.v1","reply_to":"m5","platform":"telegram","channel":{"id":"c1","thread_id":"t1"},"content":{"type":"text","text":""},"command":"delete_message"})");
}

TEST(GatewayAdapter, EditsWaitOnlyOnFeishuWhileStreaming) {
  const struct {
    const char* platform;
    bool streaming;
    Answer answer;
    bool waits;
    const char* error;
  } cases[] = {
      {"feishu", true, Answer::Success, true, ""},
      {"feishu", true, Answer::None, true, ""},
      {"feishu", true, Answer::Failure, true, "edit failure: chat gone"},
      {"feishu", true, Answer::FailureNoError, true, "edit failure: gateway reported edit failure"},
      {"Feishu", true, Answer::Failure, false, ""},
      {"telegram", true, Answer::Failure, false, ""},
      {"feishu", false, Answer::Failure, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + (c.streaming ? " streaming" : ""));
    Rig rig("feishu", c.streaming, c.answer);
    std::string error;
    testing::run_on(rig.rt, [&]() -> boost::asio::awaitable<void> {
      try {
        const MessageRef target{channel(c.platform), "m5"};
        co_await rig.adapter->edit_message(target, "x");
      } catch (const base::Error& e) {
        error = e.what();
      }
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(rig.last_frame().contains("request_id"), c.waits);
    EXPECT_EQ(rig.pending_size(), 0u);
  }
}

TEST(GatewayAdapter, CreateThreadAlwaysWaitsAndFallsBackToTheChannel) {
  const struct {
    Answer answer;
    bool new_thread;
    const char* log;
  } cases[] = {
      {Answer::Success, true, ""},
      {Answer::SuccessNoIds, true, ""},
      {Answer::Failure, false, "create_topic failed, falling back to same channel"},
      {Answer::None, false, "create_topic timeout, falling back to same channel"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Rig rig("telegram", false, c.answer);
    ChannelRef parent = channel("telegram");
    parent.parent_id = "p";
    ChannelRef got;
    testing::run_on(rig.rt, [&]() -> boost::asio::awaitable<void> {
      const MessageRef trigger{parent, "m1"};
      got = co_await rig.adapter->create_thread(parent, trigger, "Title");
    });
    EXPECT_EQ(rig.sink->frames().back(),
              std::string(R"({"schema":"velmar.gateway.reply.v1","reply_to":"","platform":"telegram","channel":{"id":"c1"},"content":{"type":"text","text":"Title"},"command":"create_topic","request_id":")") +
                  std::string(rig.last_frame().at("request_id").as_string()) + "\"}");
    if (c.new_thread) {
      EXPECT_EQ(got.thread_id, c.answer == Answer::Success ? std::optional<std::string>("topic7") : std::nullopt);
      EXPECT_FALSE(got.parent_id);
      EXPECT_EQ(got.origin_event_id, "evt_1");
    } else {
      EXPECT_EQ(got, parent);
      EXPECT_TRUE(logs.has(c.log));
    }
    EXPECT_EQ(rig.pending_size(), 0u);
  }
}

TEST(GatewayAdapter, FailedSendsLeaveNoEntryAndGwSentIsNoMessage) {
  Rig rig("feishu", true, Answer::None);
  rig.sink->fail(true);
  const ChannelRef ch = channel("feishu");
  const MessageRef msg{ch, "m5"};
  int failures = 0;
  testing::run_on(rig.rt, [&]() -> boost::asio::awaitable<void> {
    for (int op = 0; op < 4; ++op) {
      try {
        if (op == 0) co_await rig.adapter->send_message(ch, "x");
        if (op == 1) co_await rig.adapter->create_thread(ch, msg, "t");
        if (op == 2) co_await rig.adapter->edit_message(msg, "x");
        if (op == 3) co_await rig.adapter->add_reaction(msg, "x");
      } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "WebSocket send failed");
        ++failures;
      }
    }
  });
  EXPECT_EQ(failures, 4);
  EXPECT_EQ(rig.pending_size(), 0u);

  // "gw_sent" is no id the gateway knows: no frame, an error at once.
  rig.sink->fail(false);
  const auto before = rig.sink->frames().size();
  std::vector<std::string> errors;
  testing::run_on(rig.rt, [&]() -> boost::asio::awaitable<void> {
    const MessageRef sent{ch, "gw_sent"};
    try {
      co_await rig.adapter->edit_message(sent, "x");
    } catch (const base::Error& e) {
      errors.push_back(e.what());
    }
    try {
      co_await rig.adapter->delete_message(sent);
    } catch (const base::Error& e) {
      errors.push_back(e.what());
    }
  });
  EXPECT_EQ(errors, (std::vector<std::string>(2, "the gateway gave no id for this message")));
  EXPECT_EQ(rig.sink->frames().size(), before);
  EXPECT_EQ(rig.pending_size(), 0u);
}

TEST(GatewayAdapter, CapabilityAnswers) {
  for (bool rich : {true, false}) {
    for (const char* p : {"telegram", "Telegram", "line"}) {
      GatewayAdapter a(GatewayAdapterSettings{p, true, false, rich}, nullptr, nullptr);
      EXPECT_EQ(a.renders_native_tables("anything"), rich && std::string(p) == "telegram");
      EXPECT_TRUE(a.use_streaming(true));
      EXPECT_TRUE(a.use_streaming(false));
      EXPECT_FALSE(a.show_streaming_placeholder());
      EXPECT_EQ(a.message_limit(), 4096u);
      EXPECT_EQ(a.platform(), p);
    }
  }
  const std::string id = new_request_id();
  EXPECT_EQ(id.size(), 40u);
  EXPECT_TRUE(id.starts_with("req_"));
}

}  // namespace
}  // namespace velmar::core::gateway
