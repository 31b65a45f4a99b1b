/*
 * Maps each sub-command to the module that does its work, one coroutine apiece. Arguments arrive
 * by value and are moved onward, so a handler's frame owns its strings while it is suspended. The
 * handlers without a result report failure only by throwing, and the entry or its Gmail wrapper
 * prints the message. The two control handlers instead turn the broker's answer into printed text
 * and an exit status.
 */
#include "src/handlers.hpp"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/fs/home.hpp"
#include "base/text/env.hpp"
#include "core/src/acp/bridge/bridge.hpp"
#include "core/src/setup/wizard.hpp"
#include "mcp/src/native/gmail/serve.hpp"
#include "src/ctl.hpp"
#include "src/run.hpp"

namespace velmar::app {

base::Error not_built(std::string_view name) { return base::Error(fmt::format("{} is not available in this build", name)); }

boost::asio::awaitable<void> run_broker(std::string config_source) {
  RunOptions options;
  co_await run(std::move(config_source), std::move(options));
}

boost::asio::awaitable<void> run_setup(std::optional<std::string> output) {
  // The dialogue blocks: this body runs on the entry's own thread, never on a
  // runtime worker.
  core::setup::run_setup(std::move(output));
  // The wizard call above is synchronous, so this statement alone makes the function a coroutine.
  // Without it there would be no awaitable to return.
  co_return;
}

boost::asio::awaitable<void> run_bridge(std::string runtime_arn, std::string region, std::string command) {
  co_await core::bridge::run_bridge(std::move(runtime_arn), std::move(region), std::move(command));
}

namespace {

// --thread, else VELMAR_THREAD_ID (an empty value is sent as it is).
std::optional<std::string> thread_or_env(std::optional<std::string> thread) {
  // The test is for presence, not content: an empty --thread still wins over the environment
  // variable.
  if (thread) return thread;
  return base::text::env_var("VELMAR_THREAD_ID");
}

// Text and newline go out in a single write, and the flush makes the line visible before the
// process goes on to shut down the runtime.
void print_line(std::FILE* stream, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

boost::asio::awaitable<int> control_set(std::string key, std::string value, std::optional<std::string> thread) {
  ctl::Request req{ctl::Action::Set, std::move(key), std::move(value), thread_or_env(std::move(thread))};
  ctl::Response resp = co_await ctl::send_request(std::move(req));
  if (resp.ok) {
    print_line(stdout, "\u2713 " + resp.message);
    co_return 0;
  }
  // A refusal goes to standard error, so standard output carries text only on success.
  print_line(stderr, "\u2717 " + resp.message);
  co_return 1;
}

boost::asio::awaitable<int> control_get(std::string key, std::optional<std::string> thread) {
  // The value slot stays nullopt because a read sends none.
  ctl::Request req{ctl::Action::Get, std::move(key), std::nullopt, thread_or_env(std::move(thread))};
  ctl::Response resp = co_await ctl::send_request(std::move(req));
  if (resp.ok) {
    // A successful answer without a value prints an empty line and still returns 0.
    print_line(stdout, resp.value.value_or(std::string()));
    co_return 0;
  }
  print_line(stderr, "\u2717 " + resp.message);
  co_return 1;
}

boost::asio::awaitable<void> gmail_serve(std::string listen) {
  mcp::native::gmail::ServeOptions options;
  options.home = base::fs::resolve_home_dir();
  // The server's requests run on the workers; the entry's thread only waits.
  auto* rt = base::async::Runtime::current();
  auto serve = mcp::native::gmail::serve_http(std::move(listen), std::move(options));
  // Awaiting with use_awaitable brings an exception from the server back to this coroutine, where
  // the dispatch's Gmail wrapper can catch it.
  co_await boost::asio::co_spawn(rt->executor(), std::move(serve), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> gmail_login(std::string redirect_uri) {
  mcp::native::gmail::LoginOptions options;
  options.home = base::fs::resolve_home_dir();
  // Awaited directly on the entry's thread, unlike the server, which is spawned onto the workers.
  co_await mcp::native::gmail::login(std::move(redirect_uri), std::move(options));
}

}  // namespace velmar::app
