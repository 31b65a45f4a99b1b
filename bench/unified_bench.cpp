// The unified adapter's reply path and the MCP tunnel path of the gateway
// core, with the platform and the client side answering at once:
// - BM_UnifiedSendMessage: `send_message` built and dispatched to a no-op
//   reply operation (never serialised); counters p50_ns and p99_ns.
//   Yardstick: median 1 µs, p99 5 µs.
// - BM_RootTunnelCalls: `RootAcpTunnel::call` from 64 concurrent callers on
//   a two-worker runtime over a directory and handle that answer at once.
//   Yardstick: 100,000 calls/s.
// - BM_TunnelSourceTools / BM_TunnelSourceCallRouting: the tunnel source's
//   listing and the routing of one call with 8 servers of 64 tools each,
//   colliding and dotted names included, the tunnel answering at once.
//   Yardsticks: 500 µs and 200 µs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "src/acp_tunnel.hpp"
#include "src/acp_tunnel_source.hpp"
#include "src/unified_adapter.hpp"
#include "bench/sampling.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace lib = velmar::gateway::lib;
using namespace velmar;
using Clock = std::chrono::steady_clock;

// The range-for over state sits inside a coroutine, so each timed iteration can await the adapter.
// co_spawn only queues that coroutine; it runs on this thread inside ctx.run(), which returns once
// the loop has ended and the context has no work left. The coroutine refers to the locals here by
// reference, so they must stay declared in this frame until run() returns.
void BM_UnifiedSendMessage(benchmark::State& state) {
  velmar::bench::silence_logs();
  auto st = std::make_shared<lib::AppState>();
  st->telegram_bot_token = lib::Secret("token");
  auto regs = std::make_shared<lib::Registrations>();
  lib::WebhookRegistration tg;
  // r is a reference held by a coroutine, so it is good only while the awaiting caller keeps the
  // reply alive. Reading the text's address keeps the compiler from dropping the work that built
  // it.
  tg.reply = [](const velmar::gateway::schema::GatewayReply& r,
                lib::ReplyInputs) -> asio::awaitable<std::optional<bool>> {
    benchmark::DoNotOptimize(r.content.text.data());
    co_return std::nullopt;
  };
  regs->add_webhook("telegram", std::move(tg));
  auto adapter = std::make_shared<app::UnifiedGatewayAdapter>(st, regs);
  core::chat::ChannelRef ch{"telegram", "-1001234567890", std::string("4711"), std::nullopt, std::string("evt_1")};
  const std::string text(200, 'x');
  std::vector<double> ns;
  // Room for 1,048,576 samples up front, so that up to that count push_back never reallocates
  // inside the timed loop.
  ns.reserve(1 << 20);
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          const auto t0 = Clock::now();
          auto ref = co_await adapter->send_message(ch, text);
          // The second clock reading is an argument, hence taken before push_back runs: storing
          // the sample is not part of the sample, though it does count in the benchmark's own loop
          // time.
          ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
          benchmark::DoNotOptimize(ref);
        }
      },
      asio::detached);
  ctx.run();
  velmar::bench::percentiles(state, ns, "ns");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnifiedSendMessage);

// Gives the same stored answer to whatever method is asked, without waiting on anything.
class InstantHandle final : public lib::TunnelHandle {
 public:
  explicit InstantHandle(json::value answer) : answer_(std::move(answer)) {}
  asio::awaitable<lib::OrError<json::value>> mcp_message(std::string, std::optional<json::value>,
                                                          std::uint64_t) const override {
    // Each call copies the stored JSON, so the size of the answer is part of what the callers'
    // timings measure. The coroutine reads answer_ through this, so the handle must outlive the
    // awaited call.
    co_return lib::OrError<json::value>::ok(answer_);
  }

 private:
  json::value answer_;
};

// One channel's tunnels, by server id, under one lock.
class InstantDirectory final : public lib::TunnelDirectory {
 public:
  // Takes no lock, unlike the lookups, so every add must be finished before another thread can
  // read the directory. Ids and names are not checked for duplicates; the lookups return the
  // earliest match.
  void add(std::string id, std::string name, json::value answer) {
    entries_.push_back({std::move(id), std::move(name), std::make_shared<InstantHandle>(std::move(answer))});
  }
  // The channel is ignored, as in the other lookups. An unknown id gives null.
  lib::TunnelHandlePtr find(std::string_view, std::string_view id) const override {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
      if (e.id == id) return e.handle;
    return nullptr;
  }
  // A result of size 0, 1 or 2 tells an empty directory, a single server and several servers
  // apart.
  std::vector<lib::TunnelHandlePtr> first_two(std::string_view) const override {
    std::lock_guard lock(mu_);
    std::vector<lib::TunnelHandlePtr> out;
    for (const auto& e : entries_)
      if (out.size() < 2) out.push_back(e.handle);
    return out;
  }
  std::optional<std::string> resolve_by_name(std::string_view, std::string_view name) const override {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
      if (e.name == name) return e.id;
    return std::nullopt;
  }
  // Sorted by bytes rather than by order of adding, and duplicates are kept.
  std::vector<std::string> attached_server_names(std::string_view) const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  struct Entry {
    std::string id;
    std::string name;
    // Shared ownership keeps a handle usable after the lookup that returned it has released the
    // lock.
    lib::TunnelHandlePtr handle;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// One iteration starts 64 callers of 200 calls each, 12,800 calls, and ends when the last caller
// reports.
void BM_RootTunnelCalls(benchmark::State& state) {
  velmar::bench::silence_logs();
  constexpr int kCallers = 64;
  constexpr int kCallsEach = 200;
  auto dir = std::make_shared<InstantDirectory>();
  dir->add("srv", "panel", json::parse(R"({"content":[{"type":"text","text":"ok"}]})"));
  auto tunnel = std::make_shared<app::RootAcpTunnel>(dir, app::kDefaultTunnelTimeoutSecs);
  // Declared after the tunnel, so it is destroyed before the tunnel its callers refer to.
  base::async::Runtime rt(2);
  for (auto _ : state) {
    std::atomic<int> left{kCallers};
    auto done = std::make_shared<base::async::Oneshot<bool>>();
    for (int c = 0; c < kCallers; ++c) {
      asio::co_spawn(
          rt.executor(),
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kCallsEach; ++i) {
              // The arguments are moved into the call, so they are built afresh each time and
              // their construction is timed too.
              std::optional<std::string> none;
              std::string channel = "acp_x";
              std::string method = "tools/call";
              json::value params = json::object{{"name", "click"}};
              benchmark::DoNotOptimize(co_await tunnel->call(std::move(channel), std::move(none), std::move(method),
                                                             std::move(params)));
            }
            // fetch_sub returns the value before the subtraction: the callers see 64 down to 1,
            // and only the one that sees 1 sends, so there is one send per iteration.
            if (left.fetch_sub(1) == 1) done->send(true);
          },
          asio::detached);
    }
    // left belongs to this iteration and the callers hold it by reference, so the body must not
    // end before they have counted down.
    rt.block_on(done->receive());
  }
  state.SetItemsProcessed(state.iterations() * kCallers * kCallsEach);
}
// The calls run on the runtime's workers while this thread blocks, so the rate has to come from
// wall time, not from this thread's CPU time.
BENCHMARK(BM_RootTunnelCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

// 8 servers of 64 tools: half the names shared by all, the rest dotted with
// a server's name, so both passes of the catalogue and the counters run.
struct SourceSetup {
  std::shared_ptr<InstantDirectory> dir = std::make_shared<InstantDirectory>();
  std::shared_ptr<app::RootAcpTunnel> tunnel;
  std::unique_ptr<app::AcpTunnelSource> source;
  mcp::mcp::SessionCtx session{"acp_bench"};
  base::async::Runtime rt{1};

  SourceSetup() {
    for (int s = 0; s < 8; ++s) {
      json::array tools;
      for (int k = 0; k < 64; ++k) {
        // The name depends on k alone, so all eight servers list the same 64 names: k = 5 gives
        // "tool5", and k = 39 gives "s7.tool39" because 39 % 8 is 7, whichever server is listing
        // it.
        std::string name = k < 32 ? "tool" + std::to_string(k) : "s" + std::to_string(k % 8) + ".tool" + std::to_string(k);
        tools.push_back(json::object{{"name", name},
                                     {"description", "does something useful with the page"},
                                     {"inputSchema", json::object{{"type", "object"}}}});
      }
      // The handle ignores the method, so a tool call that reaches it is also answered with a copy
      // of this 64-tool listing.
      dir->add("id" + std::to_string(s), "s" + std::to_string(s), json::object{{"tools", std::move(tools)}});
    }
    tunnel = std::make_shared<app::RootAcpTunnel>(dir, app::kDefaultTunnelTimeoutSecs);
    source = std::make_unique<app::AcpTunnelSource>(tunnel);
    // Every server's listing stored before the clock starts.
    while (source->discovered(session.session_id).size() < 8) {
      // The returned list is dropped; the call is made for the listings that discovered() then
      // reports, and it is repeated every millisecond until all eight are there. The closure is a
      // temporary that lives to the end of this statement, so the coroutine must be created and
      // waited for in the same statement.
      rt.block_on([this]() -> asio::awaitable<void> {
        source->tools(session);
        co_return;
      }());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

void BM_TunnelSourceTools(benchmark::State& state) {
  velmar::bench::silence_logs();
  SourceSetup s;
  std::size_t n = 0;
  for (auto _ : state) {
    auto tools = s.source->tools(s.session);
    n = tools.size();
    benchmark::DoNotOptimize(tools);
  }
  state.counters["tools"] = static_cast<double>(n);
}
BENCHMARK(BM_TunnelSourceTools)->Unit(benchmark::kMicrosecond);

void BM_TunnelSourceCallRouting(benchmark::State& state) {
  velmar::bench::silence_logs();
  SourceSetup s;
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          std::optional<mcp::mcp::SessionCtx> session = s.session;
          // No server lists this name as such: 31 is below 32, so each lists plain "tool31", and
          // the prefix names the server added last.
          std::string name = "s7.tool31";  // a second-pass name, found late in the catalogue
          json::object args;
          benchmark::DoNotOptimize(co_await s.source->call(std::move(session), std::move(name), std::move(args)));
        }
      },
      asio::detached);
  ctx.run();
}
BENCHMARK(BM_TunnelSourceCallRouting)->Unit(benchmark::kMicrosecond);

}  // namespace
