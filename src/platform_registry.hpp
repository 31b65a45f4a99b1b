// The platforms this build can start: the chat platforms' parts, and beside
// them the webhook platforms' and the "acp" endpoint's registrations. A
// platform the configuration asks for without its parts or registration
// makes `velmar run` fail with "{platform} is not available in this build"
// instead of being skipped. The shipped program registers what it contains;
// test programs register recording stand-ins, which neither the
// configuration nor the environment can select.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "core/src/chat/shard_messenger.hpp"
#include "core/src/chat/thread_registry.hpp"
#include "core/src/config/config.hpp"
#include "core/src/filestore/filestore.hpp"
#include "core/src/cron/remind.hpp"
#include "core/src/trust/multibot_cache.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/registration.hpp"

namespace velmar::core::adapter {
class AdapterRouter;
}
namespace velmar::core::dispatch {
class Dispatcher;
class DispatchTarget;
class AmbientDispatcher;
}  // namespace velmar::core::dispatch

namespace velmar::app {

// What a platform's adapter object is built from. It converts to the
// configuration, so a factory that needs nothing else may take that alone.
struct AdapterInputs {
  const core::config::Config& config;
  boost::asio::any_io_executor executor;
  // [discord] allowed_role_ids, parsed once by start-up.
  std::set<std::uint64_t> discord_role_ids;
  // The multibot cache; null for the Discord adapter, built before the cache is loaded.
  std::shared_ptr<core::trust::MultibotCache> multibot;
  operator const core::config::Config&() const noexcept { return config; }
};

// The Discord task's own inputs.
struct DiscordTaskInputs {
  std::set<std::uint64_t> channels;
  std::set<std::uint64_t> users;
  std::set<std::uint64_t> trusted_bots;
  std::set<std::uint64_t> roles;
  core::cron::ReminderStore reminders;
  std::shared_ptr<core::dispatch::AmbientDispatcher> ambient;  // null unless ambient mode follows Discord channels
};

// What start-up hands a platform's connection task. Shared values are owned
// copies or shared handles: a task still running after its join limit
// outlives `run`'s locals.
struct PlatformTaskInputs {
  std::shared_ptr<core::adapter::AdapterRouter> router;
  std::shared_ptr<core::dispatch::Dispatcher> dispatcher;
  core::chat::ChatAdapterPtr adapter;
  // For Discord the shard watcher's stop watch: it turns true once the
  // shutdown signal arrived, before the shutdown sequence.
  base::async::WatchReceiver<bool> shutdown;
  // The shared file store; null without [filestore].
  std::shared_ptr<const core::filestore::Filestore> filestore;
  std::shared_ptr<const core::config::Config> config;
  std::filesystem::path home;
  std::shared_ptr<core::trust::MultibotCache> multibot;
  std::shared_ptr<core::chat::ThreadRegistry> threads;
  std::shared_ptr<core::chat::ShardMessengerCell> messenger;
  std::shared_ptr<core::dispatch::DispatchTarget> target;
  std::optional<DiscordTaskInputs> discord;
};

struct PlatformParts {
  // The platform's adapter object, built from the configuration in force.
  std::function<core::chat::ChatAdapterPtr(const AdapterInputs&)> make_adapter;
  // The connection loop (Slack, the gateway client): returns once the
  // shutdown watch turned true. Discord runs it in the foreground of the
  // start-up task and returns when the shutdown signal was received.
  std::function<boost::asio::awaitable<void>(PlatformTaskInputs)> run;
};

// The unified adapter over the shared gateway state, and the tunnel
// directory of the ACP endpoint's tunnels; each empty while this build has
// none.
using UnifiedAdapterFactory = std::function<core::chat::ChatAdapterPtr(
    std::shared_ptr<const gateway::lib::AppState>, std::shared_ptr<const gateway::lib::Registrations>)>;
using TunnelDirectoryFactory = std::function<std::shared_ptr<gateway::lib::TunnelDirectory>()>;

class PlatformRegistry final {
 public:
  // What this program was built with.
  static PlatformRegistry& instance();

  void add(std::string platform, PlatformParts parts) { parts_[std::move(platform)] = std::move(parts); }
  const PlatformParts* find(std::string_view platform) const {
    auto it = parts_.find(platform);
    return it == parts_.end() ? nullptr : &it->second;
  }
  void clear() {
    parts_.clear();
    registrations_.clear();
    unified_adapter_ = nullptr;
    tunnel_directory_ = nullptr;
  }

  void add_webhook(std::string platform, gateway::lib::WebhookRegistration r) {
    registrations_.add_webhook(std::move(platform), std::move(r));
  }
  void set_acp(gateway::lib::AcpRegistration r) { registrations_.set_acp(std::move(r)); }
  const gateway::lib::Registrations& registrations() const { return registrations_; }

  void set_unified_adapter(UnifiedAdapterFactory f) { unified_adapter_ = std::move(f); }
  const UnifiedAdapterFactory& unified_adapter() const { return unified_adapter_; }
  void set_tunnel_directory(TunnelDirectoryFactory f) { tunnel_directory_ = std::move(f); }
  const TunnelDirectoryFactory& tunnel_directory() const { return tunnel_directory_; }

 private:
  std::map<std::string, PlatformParts, std::less<>> parts_;
  gateway::lib::Registrations registrations_;
  UnifiedAdapterFactory unified_adapter_;
  TunnelDirectoryFactory tunnel_directory_;
};

}  // namespace velmar::app
