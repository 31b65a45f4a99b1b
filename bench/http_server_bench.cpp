// The HTTP server answering a small GET ("/health", 2-byte body) over
// loopback: one keep-alive connection driven in-process by a Beast client, one
// request in flight at a time. It measures the server's per-request cost
// (parse, route, handler coroutine, write) plus one loopback round trip; the
// round trip alone is the floor to compare against.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/http/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using velmar::base::http::Router;
using velmar::base::http::Server;
using velmar::base::http::ServerRequest;
using velmar::base::http::ServerResponse;

void BM_HttpServerSmallGet(benchmark::State& state) {
  // The server on its own worker thread, the client on this one.
  asio::io_context server_ctx;
  auto work = asio::make_work_guard(server_ctx);
  std::thread worker([&] { server_ctx.run(); });

  Router router;
  router.get("/health", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, "ok");
  });
  auto server = std::make_unique<Server>(server_ctx.get_executor(), std::move(router));
  asio::co_spawn(server_ctx, server->bind(velmar::base::net::parse_listen_address("127.0.0.1:0")), asio::use_future)
      .get();
  server->start();

  asio::io_context client_ctx;
  beast::tcp_stream stream(client_ctx);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/health", 11};
  req.set(bhttp::field::host, "localhost");
  beast::flat_buffer buffer;
  for (auto _ : state) {
    bhttp::write(stream, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    if (res.result_int() != 200) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());

  boost::system::error_code ec;
  stream.socket().close(ec);
  server.reset();
  work.reset();
  server_ctx.stop();
  worker.join();
}
BENCHMARK(BM_HttpServerSmallGet)->MinTime(0.5)->UseRealTime();

}  // namespace
