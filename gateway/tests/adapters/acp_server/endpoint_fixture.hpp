// The endpoint's test fixture: a started "/acp" server on 127.0.0.1 with its
// runtime, a client of the foundation's WebSocket, captured log lines, and
// the Node peers of peers/acp_client.mjs run as child processes.
#pragma once

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/http/server.hpp"
#include "base/http/websocket.hpp"
#include "base/log/log.hpp"
#include "base/net/address.hpp"
#include "gateway/src/adapters/acp_server/connection.hpp"
#include "gateway/tests/adapters/acp_server/live_sessions.hpp"
#include "test/support/peers.hpp"

namespace velmar::gateway::adapters::acp_server::acp_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::http::Header;
using base::http::WebSocket;

// Captures the log lines, debug ones included, for the scope of a test.
// Logging threads append under the sink's lock while the test reads: room is
// made up front so that no append moves the lines, and only the lines
// counted under that lock are read (while this capture is the one installed).
struct Captured {
  static constexpr std::size_t kRoom = std::size_t{1} << 16;
  std::vector<std::string> lines;
  Captured() {
    lines.reserve(kRoom);
    base::log::Options debug;
    debug.filter = "velmar=debug";
    base::log::init(debug);
    base::log::set_capture(&lines);
  }
  ~Captured() {
    base::log::set_capture(nullptr);
    base::log::Options info;
    info.filter = "velmar=info";
    base::log::init(info);
    EXPECT_LE(lines.size(), kRoom) << "more lines than the capture made room for";
  }
  // The lines so far.
  std::vector<std::string> seen() const {
    const auto n = std::min(base::log::captured_count(), lines.size());
    return std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n));
  }
  bool has(std::string_view needle) const {
    const auto n = base::log::captured_count();
    for (std::size_t i = 0; i < n && i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// A started server with "/acp" on 127.0.0.1 and its runtime. Its end closes
// the connections still open and waits for their clean-up.
struct Endpoint {
  base::async::Runtime rt{2};
  std::shared_ptr<AcpEndpoint> state = std::make_shared<AcpEndpoint>();
  LiveSessions sessions;
  std::unique_ptr<base::http::Server> server;

  // `host`: the loopback address the server binds, as a URL writes it.
  std::string host = "127.0.0.1";

  explicit Endpoint(std::optional<AcpConfig> settings = AcpConfig{}, std::string bind_host = "127.0.0.1")
      : host(std::move(bind_host)) {
    if (settings) state->settings = std::make_shared<const AcpConfig>(std::move(*settings));
    state->reply_sinks = new_reply_registry();
    state->tunnels = new_tunnel_registry();
    base::http::Router router;
    router.websocket("/acp", sessions.route(state));
    base::http::ServerOptions options;
    options.websocket.max_message_bytes = kWebSocketMessageLimit;
    server = std::make_unique<base::http::Server>(rt.executor(), std::move(router), options);
    rt.block_on(server->bind(base::net::parse_listen_address(host + ":0")));
    server->start();
  }
  ~Endpoint() {
    server.reset();
    EXPECT_TRUE(sessions.wait_until_none()) << "a connection did not end after the server closed it";
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  std::string url() const { return "ws://" + host + ":" + std::to_string(server->port()) + "/acp"; }

  // Connects with `headers`; the handshake status on refusal (0: connected).
  int refused_with(std::vector<Header> headers) {
    return rt.block_on([](std::string url, std::vector<Header> h) -> asio::awaitable<int> {
      base::http::UpgradeRequest req{std::move(url), std::move(h)};
      try {
        auto ws = co_await base::http::connect_websocket(co_await asio::this_coro::executor, std::move(req));
        co_await ws.close();
      } catch (const base::http::WebSocketError& e) {
        co_return e.status();
      }
      co_return 0;
    }(url(), std::move(headers)));
  }
  WebSocket connect(std::vector<Header> headers = {}) {
    return rt.block_on([](std::string url, std::vector<Header> h) -> asio::awaitable<WebSocket> {
      base::http::UpgradeRequest req{std::move(url), std::move(h)};
      co_return co_await base::http::connect_websocket(co_await asio::this_coro::executor, std::move(req));
    }(url(), std::move(headers)));
  }
  // Sends `frame` and returns the next text answer (nullopt: the connection ended).
  // The answer to `frame`; a frame left unanswered fails the comparison
  // after 20 s instead of holding the test.
  std::optional<std::string> ask(WebSocket& ws, std::string frame) {
    return rt.block_on([](WebSocket ws, std::string f) -> asio::awaitable<std::optional<std::string>> {
      co_await ws.send_text(std::move(f));
      try {
        co_return co_await base::async::with_timeout(next_text(ws), 20s);
      } catch (const base::async::TimeoutError&) {
        co_return std::string("<no answer within 20 s>");
      }
    }(ws, std::move(frame)));
  }
  static asio::awaitable<std::optional<std::string>> next_text(WebSocket ws) {
    try {
      while (auto m = co_await ws.receive()) {
        if (m->is_text()) co_return m->data;
      }
    } catch (const base::http::WebSocketError&) {
    }
    co_return std::nullopt;
  }
  void wait_for_no_connections() {
    for (int i = 0; i < 500 && ACP_ACTIVE_CONNECTIONS.load() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ACP_ACTIVE_CONNECTIONS.load(), 0u);
  }
};

// Runs peers/acp_client.mjs with a scenario and its arguments (each quoted);
// its JSON lines, one value each. `on_line` sees every line as it comes (a
// scenario that waits on the test says so with a line).
inline std::vector<boost::json::value> run_peer(const std::vector<std::string>& args,
                                                const std::function<void(const boost::json::value&)>& on_line = {}) {
  auto quote = [](const std::string& a) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string cmd = "exec node " + quote(velmar::test::source_dir() + "/gateway/tests/adapters/acp_server/peers/acp_client.mjs") +
                    " " + quote(velmar::test::peers_dir());
  for (const auto& a : args) cmd += " " + quote(a);
  std::vector<boost::json::value> lines;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return lines;
  std::string line;
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec) v = boost::json::object{{"unparsed", line}};
    if (on_line) on_line(v);
    lines.push_back(std::move(v));
    line.clear();
  }
  ::pclose(p);
  return lines;
}

inline std::string json_text(const boost::json::value& v) { return boost::json::serialize(v); }

}  // namespace velmar::gateway::adapters::acp_server::acp_test
