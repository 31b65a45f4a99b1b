#include "core/src/adapter/router.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "base/log/log.hpp"
#include "core/src/adapter/sender_context.hpp"

namespace velmar::core::adapter {
namespace {

struct RouterLogs {
  RouterLogs() { base::log::set_capture(&lines); }
  ~RouterLogs() { base::log::set_capture(nullptr); }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

AdapterRouter make_router(std::uint64_t hard, std::uint64_t liveness) {
  return AdapterRouter(nullptr, config::ReactionsConfig{}, config::TableMode::Code, hard, liveness, {}, "/home/bot");
}

TEST(AdapterRouterNew, WarnsWhenLivenessIsNotShorterThanTheHardTimeout) {
  const std::string_view warn = "pool.liveness_check_secs >= pool.prompt_hard_timeout_secs";
  {
    RouterLogs cap;
    auto r = make_router(30, 30);
    EXPECT_EQ(cap.count(warn), 1u);
    EXPECT_EQ(cap.count("liveness_check_secs=30"), 1u);
    EXPECT_EQ(r.prompt_hard_timeout(), std::chrono::seconds(30));
  }
  {
    RouterLogs cap;
    auto r = make_router(30, 29);
    EXPECT_EQ(cap.count(warn), 0u);
    EXPECT_EQ(r.liveness_check(), std::chrono::seconds(29));
  }
}

TEST(AdapterRouterTrust, DefaultDeniesEverySenderAndWithTrustReplaces) {
  auto r = make_router(1800, 30);
  EXPECT_EQ(r.gate_incoming("discord", "c1", false, "u1"), trust::Decision::DenyIdentity);
  EXPECT_EQ(r.gate_incoming("slack", "c1", true, ""), trust::Decision::DenyIdentity);
  trust::PlatformTrustConfigs t;
  trust::TrustConfig tc;
  tc.allowed_users = {"u1"};
  tc.allow_all_channels = false;
  tc.allowed_channels = {"c1"};
  t.insert("slack", tc);
  r.with_trust(std::move(t));
  EXPECT_EQ(r.gate_incoming("slack", "c1", false, "u1"), trust::Decision::Allow);
  EXPECT_EQ(r.gate_incoming("slack", "c2", false, "u1"), trust::Decision::DenyScope);
  EXPECT_EQ(r.gate_incoming("slack", "c1", false, "u2"), trust::Decision::DenyIdentity);
}

std::string describe(const acp::ContentBlock& b) {
  if (auto* t = std::get_if<acp::TextBlock>(&b.block)) return "T:" + t->text;
  return "I:" + std::get<acp::ImageBlock>(b.block).data;
}

TEST(PackArrivalEvent, OrdersSenderTextAttachmentsPromptThenImages) {
  std::vector<acp::ContentBlock> blocks{acp::ContentBlock::image("image/png", "A"), acp::ContentBlock::text("T"),
                                        acp::ContentBlock::image("image/png", "B"), acp::ContentBlock::text("U")};
  auto out = AdapterRouter::pack_arrival_event("{\"j\":1}", "P", std::move(blocks));
  std::vector<std::string> got;
  for (const auto& b : out) got.push_back(describe(b));
  EXPECT_EQ(got, (std::vector<std::string>{"T:<sender_context>\n{\"j\":1}\n</sender_context>", "T:T", "T:U", "T:P",
                                           "I:A", "I:B"}));
  EXPECT_TRUE(AdapterRouter::pack_arrival_event("", "", {}).empty());
  auto only_prompt = AdapterRouter::pack_arrival_event("", "hello", {});
  ASSERT_EQ(only_prompt.size(), 1u);
  EXPECT_EQ(describe(only_prompt[0]), "T:hello");
}

TEST(SenderContextJson, KeyOrderAndAbsentFields) {
  SenderContext s;
  s.sender_id = "42";
  s.sender_name = "alice";
  s.display_name = "Alice \"A\"";
  s.channel = "discord";
  s.channel_id = "c9";
  EXPECT_EQ(s.to_json(),
            R"({"schema":"velmar.sender.v1","sender_id":"42","sender_name":"alice","display_name":"Alice \"A\"",)"
            R"("channel":"discord","channel_id":"c9","is_bot":false})");
  s.thread_id = "t1";
  s.is_bot = true;
  s.timestamp = "2023-11-14T22:13:20.123Z";
  s.message_id = "m1";
  s.receiver_id = "b1";
  EXPECT_EQ(s.to_json(),
            R"({"schema":"velmar.sender.v1","sender_id":"42","sender_name":"alice","display_name":"Alice \"A\"",)"
            R"("channel":"discord","channel_id":"c9","thread_id":"t1","is_bot":true,)"
            R"("timestamp":"2023-11-14T22:13:20.123Z","message_id":"m1","receiver_id":"b1"})");
}

}  // namespace
}  // namespace velmar::core::adapter
