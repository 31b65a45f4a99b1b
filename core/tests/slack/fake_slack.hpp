// A fake of Slack's server side on 127.0.0.1: the Web API methods with
// scripted answers, apps.connections.open, and the Socket Mode WebSocket.
// Every request and every frame the broker sends is recorded byte for byte.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/http/server.hpp"
#include "base/http/websocket.hpp"
#include "base/net/address.hpp"
#include "test/support/eventually.hpp"

namespace velmar::core::slack::testing {

namespace asio = boost::asio;
namespace http = base::http;

template <class T>
T on_workers(base::async::Runtime& rt, asio::awaitable<T> body) {
  auto ex = rt.executor();
  return rt.block_on(asio::co_spawn(ex, std::move(body), asio::use_awaitable));
}

// After a dispatcher shutdown the aborted consumers unwind on the runtime's
// threads, and their frames hold the adapter: a fixture waits for the last
// other owner to let go before its runtime stops, or those frames are never
// freed. `alive` is the adapter, after the fixture dropped its own copies.
inline void wait_released(const std::weak_ptr<void>& alive) {
  for (int i = 0; i < 500 && !alive.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

using ::velmar::test::eventually;

struct Recorded {
  std::string http_method;
  std::string method;  // the Web API method
  std::string target;  // path and query as sent
  std::vector<http::Header> headers;
  std::string body;
  std::string header(std::string_view name) const {
    auto h = http::find_header(headers, name);
    return h ? std::string(*h) : std::string();
  }
};

struct Answer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class FakeSlack {
 public:
  static constexpr std::string_view kTicket = "TICKET-SECRET-77";

  explicit FakeSlack(base::async::Runtime& rt) : rt_(rt) {
    http::Router router;
    router.any("/api/{method}", [this](http::ServerRequest req) { return api(std::move(req)); });
    // File downloads: private files need the bearer token once one is
    // required; public ones never do. Recorded under the method "files".
    router.get("/files-pri/{file}/{name}", [this](http::ServerRequest req) { return file(std::move(req), true); });
    router.get("/pub/{file}/{name}", [this](http::ServerRequest req) { return file(std::move(req), false); });
    router.websocket("/socket", [this](http::ServerRequest req) -> asio::awaitable<http::ServerResponse> {
      {
        std::lock_guard lock(mu_);
        upgrades_.push_back(req.target);
      }
      co_return http::ServerResponse::websocket([this](http::WebSocket ws) { return session(std::move(ws)); });
    });
    http::ServerOptions options;
    options.websocket.idle_timeout = std::chrono::milliseconds(0);
    options.websocket.on_ping = [this](std::string_view) { ++pings_; };
    server_ = std::make_unique<http::Server>(rt.executor(), std::move(router), std::move(options));
    on_workers(rt, bind());
    server_->start();
    port_ = server_->port();
  }
  ~FakeSlack() {
    on_workers(rt_, stop());
  }

  std::string api_base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  std::string socket_url() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/socket?ticket=" + std::string(kTicket);
  }

  // Answers of one method, in order; once used up, the default answer.
  void script(const std::string& method, Answer a) {
    std::lock_guard lock(mu_);
    scripts_[method].push_back(std::move(a));
  }
  void set_default(const std::string& method, Answer a) {
    std::lock_guard lock(mu_);
    defaults_[method] = std::move(a);
  }

  std::vector<Recorded> requests(const std::string& method = {}) const {
    std::lock_guard lock(mu_);
    std::vector<Recorded> out;
    for (const auto& r : requests_) {
      if (method.empty() || r.method == method) out.push_back(r);
    }
    return out;
  }
  std::size_t count(const std::string& method) const { return requests(method).size(); }
  // Private file routes answer 403 unless "Authorization: Bearer {token}".
  void require_bearer(std::string token) {
    std::lock_guard lock(mu_);
    bearer_ = std::move(token);
  }
  std::uint16_t port() const noexcept { return port_; }

  // ---- Socket Mode ----
  std::vector<std::string> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<std::string> upgrades() const {
    std::lock_guard lock(mu_);
    return upgrades_;
  }
  int connections() const { return connections_.load(); }
  int pings() const { return pings_.load(); }
  // A silent socket never reads: pings go unanswered and nothing is recorded.
  void set_silent(bool on) { silent_.store(on); }
  int open_connections() const { return open_.load(); }
  bool closed_by_client() const { return closed_by_client_.load(); }
  // Sends on the newest connection.
  void send(std::string text) {
    auto tx = sender();
    on_workers(rt_, [](http::WsSender tx, std::string t) -> asio::awaitable<int> {
      co_await tx.send_text(std::move(t));
      co_return 0;
    }(tx, std::move(text)));
  }
  void ping(std::string payload) {
    auto tx = sender();
    on_workers(rt_, [](http::WsSender tx, std::string p) -> asio::awaitable<int> {
      co_await tx.ping(std::move(p));
      co_return 0;
    }(tx, std::move(payload)));
  }
  void close() {
    auto tx = sender();
    on_workers(rt_, [](http::WsSender tx) -> asio::awaitable<int> {
      co_await tx.close();
      co_return 0;
    }(tx));
  }

 private:
  asio::awaitable<int> bind() {
    co_await server_->bind(base::net::parse_listen_address("127.0.0.1:0"));
    co_return 0;
  }
  asio::awaitable<int> stop() {
    co_await server_->stop(std::chrono::milliseconds(200));
    co_return 0;
  }

  http::WsSender sender() {
    std::lock_guard lock(mu_);
    return tx_;
  }

  std::string default_body(const std::string& method) {
    if (method == "auth.test") return R"({"ok":true,"user_id":"UBOT"})";
    if (method == "chat.postMessage") return R"({"ok":true,"ts":"100.)" + std::to_string(++posts_) + "\"}";
    if (method == "chat.startStream") return R"({"ok":true,"ts":"200.)" + std::to_string(++streams_) + "\"}";
    if (method == "users.info") return R"({"ok":true,"user":{"name":"uname","profile":{"display_name":"Dee"}}})";
    if (method == "conversations.replies") return R"({"ok":true,"messages":[]})";
    if (method == "apps.connections.open") return R"({"ok":true,"url":")" + socket_url() + "\"}";
    return R"({"ok":true})";
  }

  asio::awaitable<http::ServerResponse> api(http::ServerRequest req) {
    Recorded r;
    r.http_method = req.method;
    r.method = std::string(req.param("method").value_or(""));
    r.target = req.target;
    r.headers = req.headers;
    r.body = req.body;
    Answer a;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      auto& q = scripts_[r.method];
      if (!q.empty()) {
        a = std::move(q.front());
        q.pop_front();
      } else if (auto it = defaults_.find(r.method); it != defaults_.end()) {
        a = it->second;
      } else {
        a.body = default_body(r.method);
      }
    }
    if (a.delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, a.delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return http::ServerResponse::json(a.status, a.body);
  }

  asio::awaitable<http::ServerResponse> file(http::ServerRequest req, bool is_private) {
    Recorded r;
    r.http_method = req.method;
    r.method = "files";
    r.target = req.target;
    r.headers = req.headers;
    std::string bearer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      bearer = bearer_;
    }
    if (is_private && !bearer.empty() && r.header("Authorization") != "Bearer " + bearer) {
      co_return http::ServerResponse::html(403, "<html>not signed in</html>");
    }
    co_return http::ServerResponse::text(200, "contents of " + std::string(req.param("name").value_or("")));
  }

  asio::awaitable<void> session(http::WebSocket ws) {
    // The sender is in place before the connection is counted: a test that
    // saw the count may send at once.
    {
      std::lock_guard lock(mu_);
      tx_ = ws.sender();
    }
    closed_by_client_.store(false);
    ++open_;
    ++connections_;
    if (silent_.load()) {
      // Held open, unread, until the broker gives up on it.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(20));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      --open_;
      co_return;
    }
    try {
      for (;;) {
        auto m = co_await ws.receive();
        if (!m) break;
        std::lock_guard lock(mu_);
        frames_.push_back(m->data);
      }
      if (ws.close_reason()) closed_by_client_.store(true);
    } catch (...) {
    }
    --open_;
  }

  base::async::Runtime& rt_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::map<std::string, Answer> defaults_;
  std::vector<std::string> frames_;
  std::vector<std::string> upgrades_;
  http::WsSender tx_;
  std::string bearer_;
  int posts_ = 0, streams_ = 0;
  std::atomic<int> connections_{0}, open_{0}, pings_{0};
  std::atomic<bool> silent_{false};
  std::atomic<bool> closed_by_client_{false};
};

}  // namespace velmar::core::slack::testing
