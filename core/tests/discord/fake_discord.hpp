// An in-process stand-in for Discord on loopback: the REST API (every request
// recorded, answers scripted per test) and the gateway (each connection runs
// the test's script over wss with the test CA).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/http/server.hpp"
#include "base/http/websocket.hpp"
#include "base/net/address.hpp"
#include "base/net/tls.hpp"
#include "core/src/discord/rest_client.hpp"
#include "test/support/tls.hpp"
#include "test/support/eventually.hpp"

namespace velmar::core::discord::testing {

namespace asio = boost::asio;
namespace http = base::http;
using namespace std::chrono_literals;

// A copy of one request, so it stays valid after the server has finished with the original.
struct Recorded {
  std::string method;
  std::string path;  // below /api/v10 (an attachment's whole path), still encoded
  std::vector<http::Header> query;
  std::vector<http::Header> headers;
  std::string body;
  // An empty body reads as JSON null, while a malformed one throws into the test.
  boost::json::value json() const { return body.empty() ? boost::json::value() : boost::json::parse(body); }
  // A header that is absent and one that is empty both give an empty string.
  std::string header(std::string_view name) const {
    auto h = http::find_header(headers, name);
    return h ? std::string(*h) : std::string();
  }
};

// What a script returns for one request. With status 204 the body is ignored; the delay is waited
// out before the response is built.
struct Answer {
  int status = 200;
  std::string body = "{}";
  std::vector<http::Header> headers;
  std::chrono::milliseconds delay{0};
};

// Runs a coroutine on the runtime's executor while the calling thread waits for its result. An
// exception thrown in the coroutine comes out of this call, which is what lets tests expect errors
// directly.
template <class T>
T on_workers(base::async::Runtime& rt, asio::awaitable<T> body) {
  auto ex = rt.executor();
  return rt.block_on(asio::co_spawn(ex, std::move(body), asio::use_awaitable));
}

using ::velmar::test::eventually;

// The constructor registers the routes, binds a port and starts serving, so a constructed fake is
// ready for clients. REST requests go through rest(), which records them and asks the test's
// script before the default answers; gateway connections run a copy of the gateway script.
// Handlers run on the runtime's threads while the test thread reads records and swaps scripts, so
// mu_ guards all three.
class FakeDiscord {
 public:
  // Returns nullopt to get the default answer.
  using RestScript = std::function<std::optional<Answer>(const Recorded&)>;
  // One gateway connection; `index` counts connections from 0.
  using GatewayScript = std::function<asio::awaitable<void>(http::WebSocket ws, int index)>;

  explicit FakeDiscord(base::async::Runtime& rt) : rt_(rt) {
    http::Router router;
    std::string pattern = "/api/v10";
    // Registers one route per path depth, from /api/v10/{p1} up to eight segments;
    // /channels/200/messages is served by the one with three.
    for (int depth = 1; depth <= 8; ++depth) {
      pattern += "/{p" + std::to_string(depth) + "}";
      router.any(pattern, [this](http::ServerRequest req) -> asio::awaitable<http::ServerResponse> {
        co_return co_await rest(std::move(req));
      });
    }
    // Attachment links (the CDN's paths), recorded with their whole path.
    std::string files = "/attachments";
    for (int depth = 1; depth <= 4; ++depth) {
      files += "/{f" + std::to_string(depth) + "}";
      router.any(files, [this](http::ServerRequest req) -> asio::awaitable<http::ServerResponse> {
        co_return co_await rest(std::move(req));
      });
    }
    router.websocket("/gateway", [this](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
      // The index is taken before the upgrade, so connections() already counts a connection whose
      // script has not started.
      const int index = connections_.fetch_add(1);
      co_return http::ServerResponse::websocket(
          [this, index](http::WebSocket ws) -> asio::awaitable<void> {
            GatewayScript script;
            {
              // The script is copied out so that the lock is not held while the coroutine is
              // suspended. The local copy also keeps the lambda's captures alive: a lambda
              // coroutine reads them from the lambda object, even if on_gateway replaces the
              // stored one meanwhile.
              std::lock_guard lock(mu_);
              script = gateway_;
            }
            if (script) co_await script(ws, index);
          },
          std::nullopt);
    });
    const auto& pki = velmar::test::test_pki();
    http::ServerOptions options;
    options.tls = base::net::make_server_tls_context(pki.server_cert, pki.server_key);
    server_ = std::make_unique<http::Server>(rt_.executor(), std::move(router), std::move(options));
    // The lambda is a temporary that holds the captured pointer for its coroutine. It lives until
    // the end of this statement, and on_workers returns only once the coroutine is done.
    on_workers(rt_, [this]() -> asio::awaitable<int> {
      // Port 0 lets the system pick a free port, so several fakes can run side by side. The URLs
      // below are right only after this bind.
      co_await server_->bind(base::net::parse_listen_address("127.0.0.1:0"));
      co_return 0;
    }());
    server_->start();
  }
  // The handlers hold a plain pointer to this object, so the server is stopped, with a one second
  // allowance, before any member is destroyed.
  ~FakeDiscord() {
    on_workers(rt_, [this]() -> asio::awaitable<int> {
      co_await server_->stop(1s);
      co_return 0;
    }());
  }

  std::uint16_t port() const { return server_->port(); }
  std::string api_base() const { return "https://127.0.0.1:" + std::to_string(port()) + "/api/v10"; }
  std::string gateway_url() const { return "wss://127.0.0.1:" + std::to_string(port()) + "/gateway"; }

  // Points a client at this fake and at the test CA, without which it would reject the server's
  // certificate.
  RestOptions rest_options() const {
    RestOptions o;
    o.base_url = api_base();
    o.ca_file = velmar::test::test_pki().ca_cert;
    return o;
  }

  // Takes effect from the next request; one already being answered keeps the script it copied.
  void on_rest(RestScript s) {
    std::lock_guard lock(mu_);
    rest_ = std::move(s);
  }
  void on_gateway(GatewayScript s) {
    std::lock_guard lock(mu_);
    gateway_ = std::move(s);
  }
  // Returns a copy, so the caller can walk through it while further requests arrive.
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Requests whose method and path match.
  std::vector<Recorded> requests(std::string_view method, std::string_view path) const {
    std::vector<Recorded> out;
    for (auto& r : requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  // Scripts, the connection count and the id counter are left as they are.
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  int connections() const { return connections_.load(); }

 private:
  // Serves API calls and attachment links alike; only the API prefix is cut from the recorded
  // path.
  asio::awaitable<http::ServerResponse> rest(http::ServerRequest req) {
    Recorded r;
    r.method = req.method;
    constexpr std::string_view api = "/api/v10";
    r.path = req.path.starts_with(api) ? req.path.substr(api.size()) : req.path;
    r.query = req.query;
    r.headers = req.headers;
    r.body = req.body;
    RestScript script;
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer is made, so a test that has received a response also finds its
      // request.
      requests_.push_back(r);
      script = rest_;
    }
    std::optional<Answer> a;
    // The script runs outside the lock and may itself call requests() or on_rest(). Concurrent
    // requests can run copies of it at the same time, so state shared between them must allow for
    // that.
    if (script) a = script(r);
    if (!a) a = default_answer(r);
    if (a->delay.count() > 0) {
      // The timer suspends this coroutine only; the worker thread goes on serving other requests.
      asio::steady_timer t(co_await asio::this_coro::executor, a->delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto resp = a->status == 204 ? http::ServerResponse::empty(204) : http::ServerResponse::json(a->status, a->body);
    for (auto& h : a->headers) resp.headers.push_back(h);
    co_return resp;
  }

  // Gives just enough for a client to go on: creating calls return an id, message lists are empty
  // arrays and not objects, and PUT and DELETE succeed without a body.
  Answer default_answer(const Recorded& r) {
    if (r.path == "/gateway/bot") {
      // Directs the client's gateway connection back to this same fake.
      return Answer{200, R"({"url":")" + gateway_url() + R"(","shards":1,"session_start_limit":{"total":1000,"remaining":999,"reset_after":0,"max_concurrency":1}})"};
    }
    if (r.method == "POST" && r.path.ends_with("/messages")) {
      const auto n = next_id_.fetch_add(1);
      return Answer{200, R"({"id":")" + std::to_string(n) + R"(","content":""})"};
    }
    if (r.method == "POST" && r.path.ends_with("/threads")) {
      const auto n = next_id_.fetch_add(1);
      return Answer{200, R"({"id":")" + std::to_string(n) + R"(","type":11,"thread_metadata":{}})"};
    }
    if (r.method == "GET" && r.path.ends_with("/messages")) return Answer{200, "[]"};
    if (r.method == "PUT" || r.method == "DELETE") return Answer{204, ""};
    return Answer{200, "{}"};
  }

  // Not owned: the runtime must outlive the fake, whose destructor runs the server's shutdown on
  // it.
  base::async::Runtime& rt_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  RestScript rest_;
  GatewayScript gateway_;
  std::vector<Recorded> requests_;
  std::atomic<int> connections_{0};
  // Messages and threads draw from the same counter, so no two default answers of one fake share
  // an id.
  std::atomic<std::uint64_t> next_id_{900000000000000001ULL};
};

}  // namespace velmar::core::discord::testing
