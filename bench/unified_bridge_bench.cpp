// The unified bridge under a steady stream of gateway events:
// - BM_UnifiedBridge: 100,000 event texts published on the event broadcast
//   (capacity 256) at 50,000 per second, paced by the benchmark thread, to
//   the real bridge (subscribed as the program subscribes it, without lag)
//   and in-process intake over a context whose filter drops every event
//   silently (a group message without a thread that does not mention the
//   bot), so the intake does nothing past parsing the text.
//   Counters: lagged_lines and lost_events (the bridge's "event_rx lagged"
//   lines and the events they counted; yardstick 0), refused_sends (sends
//   the bridge's backlog had no room for, which their producer learns at
//   once; yardstick 0), cpu_us_per_event (the
//   process's CPU time less the publisher thread's, over the events: the
//   bridge's receive and task start plus the intake's parse; yardstick 5 µs
//   for the bridge alone, BM_GatewayEventRead gives the parse's share) and
//   achieved_per_s (the publishing rate the loaded machine kept up).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/broadcast.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "core/src/gateway/intake.hpp"
#include "gateway/src/schema/schema.hpp"

namespace {

using namespace velmar;
using Clock = std::chrono::steady_clock;

double process_cpu_us() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A typical webhook message event that the filter drops without a word.
std::string dropped_event_text() {
  velmar::gateway::schema::ChannelInfo channel;
  channel.id = "-1001234567890";
  channel.type = "group";
  velmar::gateway::schema::SenderInfo sender;
  sender.id = "424242";
  sender.name = "ann";
  sender.display_name = "Ann Example";
  std::vector<std::string> mentions;
  auto event = velmar::gateway::schema::GatewayEvent::create("telegram", std::move(channel), std::move(sender),
                                                     std::string(120, 'x'), "m-1001", std::move(mentions));
  return velmar::gateway::schema::write_event(event);
}

void BM_UnifiedBridge(benchmark::State& state) {
  constexpr std::uint64_t kEvents = 100'000;
  constexpr auto kGap = std::chrono::nanoseconds(20'000);  // 50,000 per second
  std::vector<std::string> lines;
  lines.reserve(kEvents + 16);
  base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar=warn")});
  base::log::set_capture(&lines);
  const std::string text = dropped_event_text();

  double lagged_lines = 0, lost = 0, refused = 0, cpu_per_event = 0, achieved = 0;
  for (auto _ : state) {
    base::async::Runtime rt{2};
    auto ctx = std::make_shared<core::gateway::GatewayEventContext>();
    ctx->bot_username = "velmar_bot";
    auto events = std::make_shared<base::async::BroadcastChannel<std::string>>(256);
    auto ended = std::make_shared<base::async::Oneshot<bool>>();
    auto bridge = [](base::async::BroadcastReceiver<std::string> rx,
                     std::shared_ptr<const core::gateway::GatewayEventContext> c,
                     std::shared_ptr<base::async::Oneshot<bool>> done) -> boost::asio::awaitable<void> {
      co_await core::gateway::run_unified_bridge(std::move(rx), std::move(c));
      done->send(true);
    };
    const std::size_t lines_before = base::log::captured_count();
    base::async::spawn(rt.executor(), bridge(core::gateway::subscribe_bridge(*events), ctx, ended), "bridge");

    const double cpu0 = process_cpu_us();
    const double mine0 = thread_cpu_us();
    const auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < kEvents; ++i) {
      const auto due = t0 + kGap * static_cast<std::int64_t>(i);
      while (Clock::now() < due) {
      }
      if (events->try_send(text) == base::async::BroadcastSent::Full) ++refused;
    }
    const auto published = Clock::now();
    const double mine = thread_cpu_us() - mine0;
    events->close();
    bool bridge_ended = false;
    try {
      bridge_ended = rt.block_on(base::async::with_timeout(ended->receive(), std::chrono::seconds(30))).value_or(false);
    } catch (const base::async::TimeoutError&) {
    }
    // The event tasks the bridge started last may still run: wait until the
    // workers have been idle for 50 ms.
    double cpu1 = process_cpu_us();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const double now = process_cpu_us();
      const bool idle = now - cpu1 < 1000.0;
      cpu1 = now;
      if (idle) break;
    }
    if (!bridge_ended) state.SkipWithError("the bridge did not end after the channel closed");
    const double seconds = std::chrono::duration<double>(published - t0).count();
    state.SetIterationTime(seconds);
    achieved += static_cast<double>(kEvents) / seconds;
    cpu_per_event += (cpu1 - cpu0 - mine) / static_cast<double>(kEvents);

    const std::size_t lines_after = base::log::captured_count();
    for (std::size_t i = lines_before; i < lines_after && i < lines.size(); ++i) {
      const auto at = lines[i].find("event_rx lagged");
      if (at == std::string::npos) continue;
      ++lagged_lines;
      if (auto k = lines[i].find("skipped=", at); k != std::string::npos) lost += std::stod(lines[i].substr(k + 8));
    }
  }
  base::log::set_capture(nullptr);
  state.counters["lagged_lines"] = lagged_lines;
  state.counters["lost_events"] = lost;
  // Sends the bridge had no room for (its producer was told at once).
  state.counters["refused_sends"] = refused;
  // Totals over the runs for the losses, means for the rest.
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["cpu_us_per_event"] = cpu_per_event / runs;
  state.counters["achieved_per_s"] = achieved / runs;
  state.SetItemsProcessed(static_cast<std::int64_t>(kEvents) * state.iterations());
}
BENCHMARK(BM_UnifiedBridge)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
