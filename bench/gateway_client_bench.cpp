// The remote gateway client's writer: 16 concurrent senders, each writing
// reply frames through the connection's one writer lock (the path of every
// output operation of GatewayAdapter), to a loopback WebSocket served by the
// project's HTTP server, counted once the peer has read them all.
// Yardstick: 50,000 frames/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>

#include <boost/asio.hpp>

#include "base/async/runtime.hpp"
#include "base/http/server.hpp"
#include "base/http/websocket.hpp"
#include "base/net/address.hpp"
#include "core/src/gateway/connection.hpp"
#include "core/src/gateway/wire.hpp"

namespace {

namespace asio = boost::asio;
namespace http = velmar::base::http;
namespace cg = velmar::core::gateway;

std::string typical_reply(int i) {
  cg::GatewayReply r;
  r.reply_to = "evt_" + std::to_string(i);
  r.platform = "telegram";
  r.channel.id = "-1001234567890";
  r.channel.thread_id = "4711";
  r.content.type = "text";
  r.content.text = std::string(180, 'x');
  r.command = "edit_message";
  r.request_id = "req_4f1c2b9e-2a7d-4c55-9d3e-1b2c3d4e5f60";
  return cg::write_gateway_reply(r);
}

template <class T>
T on(velmar::base::async::Runtime& rt, asio::awaitable<T> body) {
  auto ex = rt.executor();
  return rt.block_on(asio::co_spawn(ex, std::move(body), asio::use_awaitable));
}

void BM_GatewayWriterSixteenSenders(benchmark::State& state) {
  constexpr int kSenders = 16;
  constexpr int kPerSender = 2000;
  velmar::base::async::Runtime rt{2};
  std::atomic<std::int64_t> received{0};
  http::Router router;
  router.websocket("/gw", [&received](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
    co_return http::ServerResponse::websocket(
        [&received](http::WebSocket ws) -> asio::awaitable<void> {
          for (;;) {
            std::optional<http::WsMessage> m;
            try {
              m = co_await ws.receive();
            } catch (...) {
              break;
            }
            if (!m) break;
            received.fetch_add(1, std::memory_order_relaxed);
          }
        },
        std::nullopt);
  });
  http::ServerOptions options;
  options.websocket.idle_timeout = std::chrono::milliseconds(0);
  http::Server server(rt.executor(), std::move(router), std::move(options));
  on(rt, [](http::Server& s) -> asio::awaitable<int> {
    co_await s.bind(velmar::base::net::parse_listen_address("127.0.0.1:0"));
    co_return 0;
  }(server));
  server.start();
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/gw";
  auto ws = on(rt, [](std::string url) -> asio::awaitable<http::WebSocket> {
    http::UpgradeRequest req;
    req.url = std::move(url);
    http::WebSocketClientOptions o;
    o.websocket.idle_timeout = std::chrono::milliseconds(0);
    auto ex = co_await asio::this_coro::executor;
    co_return co_await http::connect_websocket(ex, std::move(req), std::move(o));
  }(url));
  auto writer = std::make_shared<cg::GatewayWriter>(cg::websocket_sink(ws.sender()));
  std::vector<std::string> frames;
  for (int i = 0; i < kPerSender; ++i) frames.push_back(typical_reply(i));

  std::int64_t sent = 0;
  for (auto _ : state) {
    std::vector<std::future<void>> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.push_back(asio::co_spawn(
          rt.executor(),
          [](cg::WriterPtr w, const std::vector<std::string>& fs) -> asio::awaitable<void> {
            for (const auto& f : fs) co_await cg::send_frame(w, f);
          }(writer, frames),
          asio::use_future));
    }
    for (auto& f : senders) f.get();
    sent += kSenders * kPerSender;
    while (received.load(std::memory_order_relaxed) < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(sent);
  state.counters["frame_bytes"] = static_cast<double>(frames[0].size());
  ws.abort();
  on(rt, [](http::Server& s) -> asio::awaitable<int> {
    co_await s.stop(std::chrono::milliseconds(200));
    co_return 0;
  }(server));
}
BENCHMARK(BM_GatewayWriterSixteenSenders)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
