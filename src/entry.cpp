#include "src/entry.hpp"

#include <openssl/ssl.h>

#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/allocator.hpp"
#include "base/async/runtime.hpp"
#include "base/async/signals.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/log/redact.hpp"
#include "src/cli.hpp"
#include "src/exit_status.hpp"
#include "src/handlers.hpp"
#include "src/log_detail.hpp"
#include "src/process_started.hpp"

namespace velmar::app {

using detail::kTarget;

namespace {

void write_text(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The TLS layer's process-wide initialisation. A library that is set up
// already is not an error, and a real failure resurfaces with its own cause
// at the first TLS use, so the result is not acted upon here.
void init_tls() {
  (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// The Gmail commands report a failure on one line under their own prefix.
boost::asio::awaitable<int> run_gmail(boost::asio::awaitable<void> command, const char* prefix) {
  try {
    co_await std::move(command);
    co_return 0;
  } catch (...) {
    write_text(stderr, std::string(prefix) + base::error_from(std::current_exception()).one_line() + "\n");
    co_return 1;
  }
}

const char* command_name(const Cli& cli) {
  if (!cli.command) return "run";
  static constexpr const char* names[] = {"run", "setup", "agentcore-bridge", "set", "get", "mcp"};
  static_assert(std::size(names) == std::variant_size_v<Commands>);
  return names[cli.command->index()];
}

boost::asio::awaitable<int> dispatch(Cli cli) {
  // The bridge's standard output carries ACP frames; a log line there would
  // corrupt the stream, so its log goes to standard error.
  if (cli.command && std::holds_alternative<AgentcoreBridge>(*cli.command)) {
    base::log::init(base::log::Options{.sink = base::log::Sink::Stderr});
  }
  VLOG_DEBUG(kTarget, "dispatching sub-command", base::log::kv("command", command_name(cli)));
  if (!cli.command) {
    co_await run_broker("config.toml");
    co_return 0;
  }
  Commands& command = *cli.command;
  if (auto* run = std::get_if<Run>(&command)) {
    co_await run_broker(run->config.value_or("config.toml"));
    co_return 0;
  }
  if (auto* setup = std::get_if<Setup>(&command)) {
    co_await run_setup(std::move(setup->output));
    co_return 0;
  }
  if (auto* bridge = std::get_if<AgentcoreBridge>(&command)) {
    co_await run_bridge(std::move(bridge->runtime_arn), std::move(bridge->region), std::move(bridge->command));
    co_return 0;
  }
  if (auto* set = std::get_if<Set>(&command)) {
    co_return co_await control_set(std::move(set->key), std::move(set->value), std::move(set->thread));
  }
  if (auto* get = std::get_if<Get>(&command)) {
    co_return co_await control_get(std::move(get->key), std::move(get->thread));
  }
  auto& gmail = std::get<GmailNative>(std::get<Mcp>(command).command);
  if (auto* serve = std::get_if<Serve>(&gmail.command)) {
    co_return co_await run_gmail(gmail_serve(std::move(serve->listen)), "gmail-native: ");
  }
  auto& login = std::get<Login>(gmail.command);
  co_return co_await run_gmail(gmail_login(std::move(login.redirect_uri)), "gmail-native login: ");
}

// The same steps for every sub-command, in this order, then one handler.
boost::asio::awaitable<int> startup_body(Cli cli) {
  init_tls();
  base::log::init();
  co_return co_await dispatch(std::move(cli));
}

}  // namespace

int main(int argc, char** argv) {
  base::async::configure_allocator();
  // A write to a peer that went away must fail with EPIPE, not end the broker.
  // Children get the default disposition back before exec.
  base::async::ignore_sigpipe();
  PROCESS_STARTED.set_if_unset();
  // Help, version and usage errors are answered before the runtime exists:
  // its worker threads would cost more than the whole answer.
  std::optional<ParseResult> parsed_or;
  try {
    parsed_or.emplace(parse_command_line(argc, argv));
  } catch (...) {
    write_text(stderr, "Error: " + base::log::redact_secrets(base::error_from(std::current_exception()).one_line()) + "\n");
    return 1;
  }
  ParseResult& parsed = *parsed_or;
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    write_text(stdout, exit->out);
    write_text(stderr, exit->err);
    return exit->status;
  }
  std::optional<base::async::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (...) {
    write_text(stderr, "Failed building the Runtime: " + base::error_from(std::current_exception()).one_line() + "\n");
    return 1;
  }

  std::optional<base::Error> failure;
  int status = 0;
  try {
    status = runtime->block_on(startup_body(std::move(std::get<Cli>(parsed))));
  } catch (const velmar::app::ReportedExit& e) {
    status = e.status();
  } catch (...) {
    failure = base::error_from(std::current_exception());
  }
  // Tasks still running are dropped; the result is reported after.
  runtime->shutdown();
  if (failure) {
    // The report may quote a configured credential; it is shown redacted.
    write_text(stderr, "Error: " + base::log::redact_secrets(failure->detailed()) + "\n");
    return 1;
  }
  return status;
}

}  // namespace velmar::app
