// What a webhook platform, or the "/acp" endpoint, brings to the unified
// server: its steps of `AppState::from_env`, its configuration overlay, its
// row of the webhook authentication check, its routes and its reply
// operation for the unified adapter's dispatch. The shipped program's
// registrations are listed in one place (src/platform_registry.cpp); tests
// fill their own. Every member may be empty: an empty one does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/async/mutex.hpp"
#include "base/async/task_set.hpp"
#include "base/async/watch.hpp"
#include "base/log/redact.hpp"
#include "gateway/src/lib/client_ip.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::base::http {
class Router;
}
namespace velmar::core::config {
struct Config;
}

namespace velmar::gateway::adapters::acp_server {
struct AcpConfig;
}

namespace velmar::gateway::lib {

using base::log::Secret;

struct AppState;

// The unified adapter's reaction state, lent to the Telegram reply code:
// per chat-and-message key, the emoji currently set. At most `kMaxKeys` keys:
// a write that adds a key to a full state first removes the key least
// recently written. Every member is guarded by `mu`, which is held for a
// short update only, never across a request.
struct ReactionMap {
  static constexpr std::size_t kMaxKeys = 10'000;

  base::async::AsyncMutex mu;
  std::map<std::string, std::vector<std::string>> entries;

  // Under `mu`: the key's list, to be written (created empty when new), the
  // key marked as the most recently written.
  std::vector<std::string>& write(const std::string& key) {
    auto it = entries.find(key);
    if (it == entries.end()) {
      if (entries.size() >= kMaxKeys && !order_.empty()) {
        auto oldest = order_.begin();
        entries.erase(oldest->second);
        written_.erase(oldest->second);
        order_.erase(oldest);
      }
      it = entries.emplace(key, std::vector<std::string>{}).first;
    }
    if (auto w = written_.find(key); w != written_.end()) order_.erase(w->second);
    written_[key] = ++clock_;
    order_.emplace(clock_, key);
    return it->second;
  }

 private:
  std::uint64_t clock_ = 0;
  std::map<std::uint64_t, std::string> order_;  // write number -> key, oldest first
  std::map<std::string, std::uint64_t> written_;
};

// What the dispatch hands a reply operation besides the reply.
struct ReplyInputs {
  std::shared_ptr<const AppState> state;
  std::shared_ptr<ReactionMap> reactions;
  // The LINE Messaging API origin ("https://api.line.me" outside tests).
  std::string line_api_base;
  // Only "agent_error" replies carry it; the ACP reply writer takes it over.
  std::optional<boost::json::value> error_data;
};

// Delivers one reply and completes; logs its own failures. nullopt when the
// platform reports nothing back, else whether the reply was delivered (LINE
// WORKS). The reply is borrowed until the returned awaitable completes.
using ReplyOperation =
    std::function<boost::asio::awaitable<std::optional<bool>>(const schema::GatewayReply& reply, ReplyInputs in)>;

// The four credentials of Google Chat's step of `from_env` (and of its
// overlay), each optional.
struct GoogleChatParts {
  std::optional<Secret> sa_key_json;
  std::optional<std::string> sa_key_file;
  std::optional<Secret> access_token;
  std::optional<std::string> audience;
};

// What a platform's routes are built from.
struct RouteInputs {
  std::shared_ptr<const AppState> state;
  std::shared_ptr<const core::config::Config> config;
  // The resolved [telegram] webhook path (the state does not keep it).
  std::string telegram_webhook_path;
  // GATEWAY_LISTEN, as the server binds it.
  std::string listen;
  // Where store_media writes (gateway/src/store).
  std::string inbound_dir;
  // VELMAR_RUNTIME_TRUSTED_PROXIES, read once by start-up: whose forwarding
  // headers the routes that need a client address believe.
  TrustedProxies trusted_proxies = TrustedProxies::loopback();
};

// What a platform's background tasks are started with.
struct TaskInputs {
  boost::asio::any_io_executor executor;
  std::shared_ptr<const AppState> state;
  // Turns true once the shutdown signal arrived.
  base::async::WatchReceiver<bool> shutdown;
  // Where store_media writes (gateway/src/store).
  std::string inbound_dir;
};

// What start-up keeps of a platform's background tasks for shutdown: after
// the shared shutdown watch it sets `stop` true and drops it, then joins
// `tasks` within 5 s; a task still running then is released with the set.
// Either may be null.
struct PlatformTasks {
  std::shared_ptr<base::async::Watch<bool>> stop;
  std::shared_ptr<base::async::TaskSet> tasks;
};

struct WebhookRegistration {
  // Its steps of `from_env` (Teams 6, Feishu 7, WeCom 9, LINE WORKS 11),
  // with the executor an adapter's own HTTP client runs on.
  std::function<void(AppState&, boost::asio::any_io_executor)> from_env;
  // Google Chat only: builds `google_chat` from the four parts; called by
  // `from_env` and by the overlay when the settings are enabled, with the
  // executor the adapter's own HTTP client runs on.
  std::function<void(AppState&, boost::asio::any_io_executor, const GoogleChatParts&)> from_parts;
  // Its overlay part, called after the state dropped the platform's old
  // adapter: the section is present in the configuration. The executor is
  // the one `from_env` had.
  std::function<void(AppState&, boost::asio::any_io_executor, const core::config::Config&)> apply_config;
  // Its row of the authentication check (Feishu, Google Chat): whether the
  // configured platform authenticates its webhooks. Empty counts as not.
  std::function<bool(const AppState&)> l1_authenticated;
  std::function<void(base::http::Router&, const RouteInputs&)> mount_routes;
  // The path its routes are mounted on, logged with "unified: {name}
  // adapter enabled" and checked by `check_webhook_path`; empty: start-up
  // knows the path itself (telegram, line, teams, googlechat).
  std::function<std::string(const AppState&)> route_path;
  ReplyOperation reply;
  // Called right after the platform's route; start-up awaits it before it
  // goes on, and keeps what it returns for shutdown.
  std::function<boost::asio::awaitable<PlatformTasks>(TaskInputs)> start_tasks;
};

// The outcome of relaying a permission request to an ACP client.
struct PermissionCancelled {};
struct PermissionFailure {
  std::string text;
};
using PermissionOutcome = std::variant<boost::json::value, PermissionFailure, PermissionCancelled>;
// (state, channel id, the agent's session/request_permission params).
using PermissionRelay = std::function<boost::asio::awaitable<PermissionOutcome>(
    std::shared_ptr<const AppState> state, std::string channel_id, boost::json::value request)>;

struct AcpRegistration {
  // Its part of `AppState::from_env` (after WeCom): the endpoint's
  // settings and, with them, the reply sinks (and a tunnel directory,
  // replaced by start-up).
  std::function<void(AppState&)> from_env;
  // The settings `from_env` built, where the console routes find the
  // credential store, the console, the sign-in commands and the jobs;
  // empty, or null: none (the console routes then answer "not_found").
  std::function<std::shared_ptr<const adapters::acp_server::AcpConfig>(const AppState&)> settings;
  // Mounts "/acp" (and the console), or says why it refused; start-up then
  // logs "unified: ACP endpoint NOT mounted: {reason}" and goes on.
  std::function<std::optional<std::string>(base::http::Router&, const RouteInputs&)> mount;
  // The ACP reply writer (the error data included).
  ReplyOperation reply;
  PermissionRelay request_permission;
};

// The webhook platforms and the "acp" endpoint this build contains.
class Registrations {
 public:
  void add_webhook(std::string platform, WebhookRegistration r) { webhooks_[std::move(platform)] = std::move(r); }
  const WebhookRegistration* webhook(std::string_view platform) const {
    auto it = webhooks_.find(platform);
    return it == webhooks_.end() ? nullptr : &it->second;
  }
  void set_acp(AcpRegistration r) { acp_ = std::move(r); }
  const AcpRegistration* acp() const { return acp_ ? &*acp_ : nullptr; }

  // The reply operation for a reply's platform, matched exactly; null when
  // the platform has no registration or no reply operation.
  const ReplyOperation* reply_operation(std::string_view platform) const {
    const ReplyOperation* op = nullptr;
    if (platform == "acp") {
      op = acp_ ? &acp_->reply : nullptr;
    } else if (const auto* w = webhook(platform)) {
      op = &w->reply;
    }
    return op && *op ? op : nullptr;
  }

  void clear() {
    webhooks_.clear();
    acp_.reset();
  }

 private:
  std::map<std::string, WebhookRegistration, std::less<>> webhooks_;
  std::optional<AcpRegistration> acp_;
};

// A webhook path must begin with "/" and hold no "{" or "}" (which the router
// would take for a parameter). Throws base::Error
// `{platform} webhook path "{path}" must begin with "/" and contain no "{" or "}"`.
void check_webhook_path(std::string_view platform, std::string_view path);

// The webhook platforms in route order.
inline constexpr std::string_view kWebhookPlatforms[] = {"telegram", "line",  "feishu",   "wecom",
                                                         "teams",    "googlechat", "lineworks"};

}  // namespace velmar::gateway::lib
