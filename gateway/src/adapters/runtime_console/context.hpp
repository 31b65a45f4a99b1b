// What the console, pairing and console page routes take from the "/acp"
// settings and the gateway state, built once by start-up. A null context
// (no "/acp" settings), or one without a console or credential store (they
// could not be opened), makes every route answer "not_found".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "gateway/src/adapters/runtime_console/console.hpp"
#include "gateway/src/adapters/runtime_console/guards.hpp"
#include "gateway/src/lib/client_ip.hpp"
#include "gateway/src/adapters/runtime_credentials/store.hpp"
#include "gateway/src/adapters/runtime_job/jobs.hpp"
#include "gateway/src/adapters/runtime_login/signin.hpp"
#include "gateway/src/adapters/runtime_login/status.hpp"

namespace velmar::gateway::adapters::runtime_console {

struct ConsoleContext {
  std::shared_ptr<RuntimeConsole> console;
  std::shared_ptr<runtime_credentials::CredentialStore> credentials;
  std::optional<runtime_login::LoginCommand> login_command;  // VELMAR_RUNTIME_LOGIN_COMMAND
  runtime_login::StatusSettings status;                      // the status command, the auth file
  runtime_job::RuntimeJobs jobs;
  // Run after a sign-in command exited with 0 (the gateway state's idle
  // clean-up); may be empty.
  runtime_login::SignInHook after_signin;
  std::function<bool()> shutting_down;  // empty: never
  lib::TrustedProxies trusted_proxies = lib::TrustedProxies::loopback();

  // The process-wide runtime sign-in and job registry; tests give their own.
  runtime_login::SignIns* sign_ins = &runtime_login::SignIns::process();
  runtime_job::JobRegistry* job_registry = &runtime_job::JobRegistry::process();
  std::chrono::milliseconds status_limit = runtime_login::kStatusLimit;

  bool stopping() const { return shutting_down && shutting_down(); }
};

using ContextPtr = std::shared_ptr<const ConsoleContext>;

// The console and its credential store, or 404 "not_found".
inline std::variant<std::pair<std::shared_ptr<RuntimeConsole>, std::shared_ptr<runtime_credentials::CredentialStore>>,
                    ApiError>
ctx(const ContextPtr& context) {
  if (!context || !context->console || !context->credentials) return ApiError{"not_found", 404};
  return std::pair{context->console, context->credentials};
}

}  // namespace velmar::gateway::adapters::runtime_console
