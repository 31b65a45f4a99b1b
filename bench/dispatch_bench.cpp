// Dispatch latency: from `submit` of one message to the target's
// `stream_prompt_blocks` in per-message mode (capacity 1), with 1,000
// conversations that each have a live consumer, a target and an adapter that
// answer at once. The path covers the queue hand-over, the queued reaction,
// directives, the session check, packing and the reaction controller.
// Yardstick: p99 under 50 µs (counters p50_us and p99_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/src/reactions/status_reactions.hpp"

namespace {
namespace asio = boost::asio;
using namespace velmar;
using namespace velmar::core;
using Clock = std::chrono::steady_clock;

constexpr int kConversations = 1000;

class InstantAdapter final : public chat::ChatAdapter {
 public:
  std::string platform() const override { return "bench"; }
  std::size_t message_limit() const override { return 2000; }
  chat::Task<chat::MessageRef> send_message(const chat::ChannelRef& c, std::string_view) override {
    co_return chat::MessageRef{c, "m"};
  }
  chat::Task<chat::ChannelRef> create_thread(const chat::ChannelRef& c, const chat::MessageRef&,
                                             std::string_view) override {
    co_return c;
  }
  chat::Task<void> add_reaction(const chat::MessageRef&, std::string_view) override { co_return; }
  chat::Task<void> remove_reaction(const chat::MessageRef&, std::string_view) override { co_return; }
  chat::Task<void> edit_message(const chat::MessageRef&, std::string_view) override { co_return; }
  bool use_streaming(bool) const override { return false; }
};

class InstantTarget final : public dispatch::DispatchTarget {
 public:
  const config::ReactionsConfig& reactions_config() const override { return reactions_; }
  config::StringMap workspace_aliases() const override { return {}; }
  std::string bot_home() const override { return "/nonexistent"; }
  dispatch::Task<bool> ensure_session(std::string, std::optional<std::string>, std::vector<boost::json::value>,
                                      std::optional<boost::json::value>) override {
    co_return false;
  }
  dispatch::Task<void> reset_session(std::string) override { co_return; }
  dispatch::Task<bool> stopped_since(std::string, base::time::SteadyTime) override { co_return false; }
  dispatch::Task<void> stream_prompt_blocks(chat::ChatAdapterPtr, std::string, std::vector<acp::ContentBlock>,
                                            chat::ChannelRef, std::shared_ptr<reactions::StatusReactionController>,
                                            bool, std::optional<chat::StreamRecipient>, bool) override {
    reached.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    co_return;
  }
  std::atomic<Clock::rep> reached{0};

 private:
  config::ReactionsConfig reactions_;
};

void BM_SubmitToTurn(benchmark::State& state) {
  base::log::init(base::log::Options{.colour = false, .filter = std::string("off")});
  base::async::Runtime rt(static_cast<std::size_t>(state.range(0)));
  auto target = std::make_shared<InstantTarget>();
  auto adapter = std::make_shared<InstantAdapter>();
  auto d = dispatch::Dispatcher::with_idle_timeout(target, 1, 24000, false, std::chrono::seconds(10));
  std::vector<std::string> keys;
  for (int i = 0; i < kConversations; ++i) keys.push_back("bench:c" + std::to_string(i));

  std::atomic<Clock::rep> started{0};
  // The latency of one submit, from its call to the turn's start.
  auto submit_one = [&](int i) -> Clock::duration {
    target->reached.store(0, std::memory_order_release);
    asio::co_spawn(
        rt.executor(),
        [&, i]() -> asio::awaitable<void> {
          dispatch::BufferedMessage m;
          m.text = "hello there, a short chat message";
          m.sender_json = R"({"schema":"velmar.sender.v1","sender_id":"u1"})";
          m.sender_name = "user";
          m.trigger = chat::MessageRef{chat::ChannelRef{"bench", keys[i].substr(6), {}, {}, {}}, "m1"};
          m.estimated_tokens = 9;
          chat::ChannelRef ch = m.trigger.channel;
          started.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
          co_await d->submit(keys[i], std::move(ch), adapter, std::move(m));
        },
        asio::detached);
    while (target->reached.load(std::memory_order_acquire) == 0) {
    }
    return Clock::duration(target->reached.load() - started.load());
  };
  // Every conversation gets its consumer first.
  for (int i = 0; i < kConversations; ++i) submit_one(i);

  std::vector<double> us;
  int next = 0;
  for (auto _ : state) {
    us.push_back(std::chrono::duration<double, std::micro>(submit_one(next)).count());
    next = (next + 1) % kConversations;
    // Let the batch finish before its key comes round again.
    if (next == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  d->shutdown();
}
// One worker shows the path alone; two add the hand-over between threads.
BENCHMARK(BM_SubmitToTurn)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->Iterations(20000)->UseRealTime();

}  // namespace
