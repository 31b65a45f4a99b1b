// The chat platforms this build can start. A platform whose parts are not
// registered makes `velmar run` fail with "{platform} is not available in
// this build" instead of being skipped. The shipped program registers the
// platforms it contains; test programs register recording stand-ins, which
// neither the configuration nor the environment can select.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "core/src/config/config.hpp"
#include "core/src/filestore/filestore.hpp"

namespace velmar::core::adapter {
class AdapterRouter;
}
namespace velmar::core::dispatch {
class Dispatcher;
}
namespace velmar::core::chat {
class ThreadRegistry;
}
namespace velmar::core::trust {
class MultibotCache;
}

namespace velmar::app {

// What start-up hands a platform's adapter constructor besides the
// configuration. The multibot cache is loaded only after the Discord
// adapter is built, so it is empty there.
struct PlatformBuildInputs {
  boost::asio::any_io_executor executor;
  std::shared_ptr<core::trust::MultibotCache> multibot;
};

// What start-up hands a platform's connection task.
struct PlatformTaskInputs {
  std::shared_ptr<core::adapter::AdapterRouter> router;
  std::shared_ptr<core::dispatch::Dispatcher> dispatcher;
  core::chat::ChatAdapterPtr adapter;
  base::async::WatchReceiver<bool> shutdown;
  // The shared file store; null without [filestore].
  std::shared_ptr<const core::filestore::Filestore> filestore;
  // The configuration in force (after the secrets and start-up's own
  // completions, such as the speech-to-text key).
  std::shared_ptr<const core::config::Config> config;
  std::shared_ptr<core::chat::ThreadRegistry> thread_registry;
};

struct PlatformParts {
  // The platform's adapter object, built from the configuration in force.
  std::function<core::chat::ChatAdapterPtr(const core::config::Config&, const PlatformBuildInputs&)> make_adapter;
  // The connection loop (Slack, the gateway client): returns once the
  // shutdown watch turned true. Discord runs it in the foreground of the
  // start-up task and returns when the shutdown signal was received.
  std::function<boost::asio::awaitable<void>(PlatformTaskInputs)> run;
};

class PlatformRegistry final {
 public:
  // What this program was built with.
  static PlatformRegistry& instance();

  void add(std::string platform, PlatformParts parts) { parts_[std::move(platform)] = std::move(parts); }
  const PlatformParts* find(std::string_view platform) const {
    auto it = parts_.find(platform);
    return it == parts_.end() ? nullptr : &it->second;
  }
  void clear() { parts_.clear(); }

 private:
  std::map<std::string, PlatformParts, std::less<>> parts_;
};

}  // namespace velmar::app
