// For the long-connection tests: a frame server on a loopback WebSocket
// route, run by a script per test, and hooks that record what the
// connection handed on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "base/http/server.hpp"
#include "base/http/websocket.hpp"
#include "gateway/src/adapters/feishu/ws.hpp"
#include "gateway/src/adapters/feishu/ws_frame.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "test/support/http/server_fixture.hpp"

namespace velmar::gateway::adapters::feishu::testing {

namespace asio = boost::asio;
namespace http = base::http;

using test_fakes::LogLines;

inline std::vector<std::string> lines_with(const LogLines& log, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

using Script = std::function<asio::awaitable<void>(http::WebSocket)>;

// A frame server: every upgrade of "/ws" runs the current script.
class FrameServer {
 public:
  explicit FrameServer(test::http::Loop& loop) {
    http::Router router;
    router.websocket("/ws", [this](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
      Script s;
      {
        std::lock_guard lock(mu_);
        s = script_;
      }
      co_return http::ServerResponse::websocket(std::move(s));
    });
    auto running = test::http::start_server(loop, std::move(router), http::ServerOptions{});
    server_ = std::move(running.server);
    port_ = running.port;
  }
  void set_script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // With the keys in the query, as the platform hands it out.
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/ws?device_id=d1&access_key=QUERYSECRET&service_id=7";
  }
  std::uint16_t port() const { return port_; }

 private:
  std::mutex mu_;
  Script script_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
};

// Hooks that hand out one address and record the payloads.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> payloads;
  std::atomic<int> connects{0};
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return payloads;
  }
};

inline WsHooks recording_hooks(std::shared_ptr<Recorder> r, std::string url) {
  WsHooks h;
  h.before_connect = [r]() -> asio::awaitable<void> {
    ++r->connects;
    co_return;
  };
  h.endpoint = [url]() -> asio::awaitable<std::string> { co_return url; };
  h.on_payload = [r](std::string payload) -> asio::awaitable<void> {
    std::lock_guard lock(r->mu);
    r->payloads.push_back(std::move(payload));
    co_return;
  };
  return h;
}

inline WsFrame data_frame(std::uint64_t seq, std::optional<std::string> payload) {
  WsFrame f;
  f.seq_id = seq;
  f.log_id = 1000 + seq;
  f.service = 7;
  f.method = kDataFrameMethod;
  f.headers = {{"type", "event"}, {"message_id", "m" + std::to_string(seq)}, {"sum", "1"}, {"seq", "0"}};
  f.payload_type = "";
  f.payload = std::move(payload);
  f.log_id_new = "lid" + std::to_string(seq);
  return f;
}

}  // namespace velmar::gateway::adapters::feishu::testing
