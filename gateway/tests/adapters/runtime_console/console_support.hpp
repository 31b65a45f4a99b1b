// What the console tests share: a console on a manual clock over a fresh
// state directory and an in-memory credential store, requests with the
// headers a same-origin browser sends, and a runtime to await handlers on.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/http/server.hpp"
#include "base/time/rfc3339.hpp"
#include "gateway/src/adapters/runtime_console/context.hpp"
#include "gateway/src/adapters/runtime_console/routes.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::runtime_console::testing {

using namespace std::chrono_literals;
using base::http::Header;
using base::http::ServerRequest;
using base::http::ServerResponse;

// A console.json writer that can fail or hold still until released.
struct FileGate {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> fail;  // the error message of the next writes
  bool paused = false;
  int waiting = 0;
  int writes = 0;

  void hold() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return !paused; });
    --waiting;
  }
  void pause() {
    std::lock_guard lock(mu);
    paused = true;
  }
  void release() {
    std::lock_guard lock(mu);
    paused = false;
    cv.notify_all();
  }
  // Waits (at most 30 s) until `n` writers are held.
  bool held(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return waiting >= n; });
  }

  ConsoleFiles files() {
    const auto defaults = default_console_files();
    return ConsoleFiles{
        [this, defaults](const std::filesystem::path& target, std::string_view bytes) {
          hold();
          {
            std::lock_guard lock(mu);
            ++writes;
            if (fail) throw base::Error(*fail);
          }
          defaults.replace(target, bytes);
        },
        [this, defaults](const std::filesystem::path& target, std::string_view bytes) {
          hold();
          {
            std::lock_guard lock(mu);
            ++writes;
            if (fail) throw base::Error(*fail);
          }
          return defaults.create(target, bytes);
        }};
  }
};

struct ConsoleFixture {
  test::TempDir dir;
  base::time::ManualClock clock{base::time::parse_rfc3339("2025-03-04T05:06:07Z"), base::time::SteadyTime(1h)};
  FileGate gate;
  // The console's blocking runner when set before `open` (empty: the pool).
  BlockingRunner blocking;
  base::async::Runtime rt{2};
  std::shared_ptr<RuntimeConsole> console;
  std::shared_ptr<runtime_credentials::CredentialStore> store;
  std::shared_ptr<ConsoleContext> context;

  explicit ConsoleFixture(std::optional<std::string> deployment = std::nullopt,
                          std::chrono::seconds window = kDefaultSetupWindow) {
    open(std::move(deployment), window);
    runtime_credentials::StoreOptions so;
    so.clock = &clock;
    store = runtime_credentials::CredentialStore::in_memory(std::nullopt, std::nullopt, std::move(so));
    context = std::make_shared<ConsoleContext>();
    context->console = console;
    context->credentials = store;
  }

  void open(std::optional<std::string> deployment = std::nullopt, std::chrono::seconds window = kDefaultSetupWindow) {
    ConsoleOptions options;
    options.clock = &clock;
    options.files = gate.files();
    options.blocking = blocking;
    console = RuntimeConsole::open(dir.path(), dir / "auth-key", deployment, window, std::move(options));
    if (context) context->console = console;
  }

  // Headers of a same-origin browser request, with the cookie when given.
  static std::vector<Header> browser(std::optional<std::string> token = std::nullopt,
                                     std::optional<std::string> csrf = std::nullopt) {
    std::vector<Header> h{{"host", "agent.example:8080"}, {"origin", "http://agent.example:8080"}};
    if (token) h.push_back({"cookie", "tarkel_console=" + *token});
    if (csrf) h.push_back({"x-csrf-token", *csrf});
    return h;
  }

  static ServerRequest request(std::vector<Header> headers, std::string body = {}, std::string peer = "127.0.0.1") {
    ServerRequest r;
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.peer_address = std::move(peer);
    return r;
  }

  using Handler = boost::asio::awaitable<ServerResponse> (*)(ContextPtr, ServerRequest);
  ServerResponse call(Handler h, ServerRequest r) { return rt.block_on(h(context, std::move(r))); }
  // The same for a call that may sleep on the clock (a slowed attempt):
  // the clock is moved to each sleep's end. Answers the time moved too.
  std::pair<ServerResponse, std::chrono::nanoseconds> call_moving_clock(Handler h, ServerRequest r) {
    auto answer = boost::asio::co_spawn(rt.executor(), h(context, std::move(r)), boost::asio::use_future);
    const auto from = clock.now_steady();
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock.pending() > 0) clock.advance_to_next();
    }
    return {answer.get(), clock.now_steady() - from};
  }

  // Sets a password directly (no setup route) and signs in: (token, csrf).
  std::pair<std::string, std::string> signed_in(const std::string& password = "correct horse battery") {
    if (!console->config()) {
      ConsoleFile f;
      f.password_hash = hash_password(password);
      f.initialized_at = clock.now_system();
      console->install(Config{f, InitializedBy::Console});
    }
    return console->create_session();
  }
};

inline boost::json::value body_of(const ServerResponse& r) { return boost::json::parse(r.body); }

inline std::string error_of(const ServerResponse& r) {
  const auto v = boost::json::parse(r.body);
  const auto* o = v.if_object();
  const auto* e = o ? o->if_contains("error") : nullptr;
  return e && e->is_string() ? std::string(e->get_string()) : "";
}

inline std::vector<std::string> header_values(const ServerResponse& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : r.headers) {
    if (h.name == name) out.push_back(h.value);
  }
  return out;
}

}  // namespace velmar::gateway::adapters::runtime_console::testing
