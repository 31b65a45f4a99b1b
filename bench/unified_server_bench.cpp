// The unified server's gateway side: the inbound image shrink of a 4000×3000
// JPEG on one core (yardstick 200 ms, peak resident growth reported), the
// refusal of a 30,000×30,000 PNG from its header (yardstick 5 ms and 10 MiB),
// a 20 MiB store_media with the lateness of a 1 ms timer on the event loop
// beside it (yardstick 1 ms late at most; idle_timer_worst_late_us is the same
// timer for a second before, with nothing stored, the machine's own share), and GET "/health" and GET "/"
// through the unified router over 64 keep-alive loopback connections on two
// client threads, beside a bare server answering the same bytes (yardstick
// 100,000 requests/s and at least 70% of the bare server).
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <vips/vips.h>

#include "base/async/runtime.hpp"
#include "base/http/server.hpp"
#include "core/src/media/image.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/adapters/line/webhook.hpp"
#include "gateway/src/lib/registration.hpp"
#include "gateway/src/lib/status_page.hpp"
#include "gateway/src/media/media.hpp"
#include "gateway/src/store/store.hpp"
#include "src/unified_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = velmar::base::http;
namespace lib = velmar::gateway::lib;

long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

std::string vips_image(int w, int h, int bands, bool png) {
  velmar::core::media::image::init_vips();
  VipsImage* im = nullptr;
  vips_black(&im, w, h, "bands", bands, nullptr);
  void* buf = nullptr;
  size_t len = 0;
  if (png) {
    vips_pngsave_buffer(im, &buf, &len, "compression", 1, nullptr);
  } else {
    vips_jpegsave_buffer(im, &buf, &len, nullptr);
  }
  g_object_unref(im);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

void BM_ResizeAndCompress4000x3000Jpeg(benchmark::State& state) {
  static const std::string jpeg = vips_image(4000, 3000, 3, false);
  const long before = status_kib("VmRSS:");
  for (auto _ : state) {
    auto r = velmar::gateway::media::resize_and_compress(jpeg);
    if (!std::holds_alternative<velmar::gateway::media::CompressedImage>(r)) state.SkipWithError("no image");
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_growth_kib"] = static_cast<double>(status_kib("VmHWM:") - before);
}
BENCHMARK(BM_ResizeAndCompress4000x3000Jpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefuseHugePng(benchmark::State& state) {
  static const std::string png = vips_image(30000, 30000, 1, true);
  const long before = status_kib("VmRSS:");
  for (auto _ : state) {
    auto r = velmar::gateway::media::resize_and_compress(png);
    if (!std::holds_alternative<velmar::gateway::media::ImageError>(r)) state.SkipWithError("decoded");
    benchmark::DoNotOptimize(r);
  }
  state.counters["rss_growth_kib"] = static_cast<double>(status_kib("VmRSS:") - before);
}
BENCHMARK(BM_RefuseHugePng)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 20 MiB stored while a 1 ms timer ticks on the same two-worker runtime.
void BM_StoreMedia20MiB(benchmark::State& state) {
  velmar::base::async::Runtime rt{2};
  char tmpl[] = "/tmp/velmar-bench-store-XXXXXX";
  const std::string dir = std::string(::mkdtemp(tmpl)) + "/inbound";
  const std::string bytes(velmar::gateway::store::kMaxStoredBytes, 'x');
  std::atomic<bool> stop{false};
  std::atomic<long> worst_us{0};
  auto ticker = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!stop.load()) {
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      t.expires_at(due);
      co_await t.async_wait(asio::use_awaitable);
      const long late = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - due).count();
      if (late > worst_us.load()) worst_us.store(late);
    }
  };
  auto tick_done = asio::co_spawn(rt.executor(), ticker(), asio::use_future);
  // The machine's own lateness first: the same timer with nothing stored,
  // for about as long as the stores take.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle_worst_us = worst_us.exchange(0);
  for (auto _ : state) {
    auto path = rt.block_on(velmar::gateway::store::store_media(dir, bytes));
    if (!path) state.SkipWithError("not stored");
    state.PauseTiming();
    std::remove(path->c_str());
    state.ResumeTiming();
  }
  stop.store(true);
  tick_done.wait();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
  state.counters["timer_worst_late_us"] = static_cast<double>(worst_us.load());
  state.counters["idle_timer_worst_late_us"] = static_cast<double>(idle_worst_us);
}
BENCHMARK(BM_StoreMedia20MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// 64 keep-alive connections, 32 on each of two client threads; each thread
// writes one request on every connection, then reads the answers.
void drive(benchmark::State& state, std::uint16_t port, const char* target) {
  std::atomic<std::int64_t> done{0};
  std::atomic<bool> failed{false};
  auto client = [&](std::size_t rounds) {
    asio::io_context ctx;
    std::vector<beast::tcp_stream> conns;
    for (int i = 0; i < 32; ++i) {
      conns.emplace_back(ctx);
      conns.back().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "localhost");
    std::vector<beast::flat_buffer> buffers(conns.size());
    for (std::size_t r = 0; r < rounds; ++r) {
      for (auto& c : conns) bhttp::write(c, req);
      for (std::size_t i = 0; i < conns.size(); ++i) {
        bhttp::response<bhttp::string_body> res;
        bhttp::read(conns[i], buffers[i], res);
        if (res.result_int() != 200) failed.store(true);
      }
      done.fetch_add(static_cast<std::int64_t>(conns.size()));
    }
  };
  for (auto _ : state) {
    std::thread a(client, 200), b(client, 200);
    a.join();
    b.join();
  }
  if (failed.load()) state.SkipWithError("unexpected status");
  state.SetItemsProcessed(done.load());
}

struct ServerLoop {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;
  explicit ServerLoop(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~ServerLoop() {
    work.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

std::uint16_t start(ServerLoop& loop, http::Server& server) {
  asio::co_spawn(loop.ctx, server.bind(velmar::base::net::parse_listen_address("127.0.0.1:0")), asio::use_future).get();
  server.start();
  return server.port();
}

// Through the unified router, with the LINE route and "/" as start-up mounts them.
void BM_UnifiedRouter(benchmark::State& state, const char* target) {
  ServerLoop loop(2);
  velmar::base::async::Runtime rt{1};
  auto events = std::make_shared<velmar::base::async::BroadcastChannel<std::string>>(lib::kEventCapacity);
  auto shared = std::make_shared<const lib::AppState>(lib::AppState::from_env(events, lib::Registrations{}, rt.executor()));
  auto mount = [shared](http::Router& r) {
    auto line = std::make_shared<velmar::gateway::adapters::line::LineContext>();
    line->state = shared;
    velmar::gateway::adapters::line::mount_line_webhook(r, std::move(line));
    lib::mount_status_page(r, false);
  };
  auto st = std::make_shared<velmar::app::UnifiedServer>();
  auto statusz = std::make_shared<velmar::app::Statusz>();
  http::Server server(loop.ctx.get_executor(), velmar::app::unified_router(st, statusz, mount));
  drive(state, start(loop, server), target);
}
BENCHMARK_CAPTURE(BM_UnifiedRouter, health, "/health")->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_UnifiedRouter, status_page, "/")->UseRealTime()->Iterations(3);

// A bare server answering the same bytes.
void BM_BareServer(benchmark::State& state, const char* target) {
  ServerLoop loop(2);
  http::Router router;
  const std::string body = std::string_view(target) == "/" ? lib::status_page(false) : "ok";
  const bool html = std::string_view(target) == "/";
  router.get(target, [body, html](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
    co_return html ? http::ServerResponse::html(200, body) : http::ServerResponse::text(200, body);
  });
  http::Server server(loop.ctx.get_executor(), std::move(router));
  drive(state, start(loop, server), target);
}
BENCHMARK_CAPTURE(BM_BareServer, health, "/health")->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_BareServer, status_page, "/")->UseRealTime()->Iterations(3);

}  // namespace
