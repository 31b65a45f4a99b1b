// The control socket's handler in `velmar run`: renames chat threads and sets
// the Discord bot's status line. Nothing can be read back.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/src/chat/chat_adapter.hpp"
#include "core/src/chat/shard_messenger.hpp"
#include "core/src/chat/thread_registry.hpp"
#include "src/ctl.hpp"

namespace velmar::app {

// Both live in core, where the Discord handler fills the cell.
using ShardMessenger = core::chat::ShardMessenger;
using ShardMessengerCell = core::chat::ShardMessengerCell;

class RuntimeHandler final : public ctl::CtlHandler {
 public:
  RuntimeHandler(std::map<std::string, core::chat::ChatAdapterPtr> adapters,
                 std::shared_ptr<core::chat::ThreadRegistry> registry, std::shared_ptr<ShardMessengerCell> messenger);

  // The adapter for a thread: the registered platform when it has an
  // adapter, else the only adapter there is.
  std::optional<std::pair<core::chat::ChatAdapterPtr, std::string>> resolve(
      const std::optional<std::string>& thread_id) const;

  boost::asio::awaitable<ctl::Response> handle_set(std::string key, std::string value,
                                                   std::optional<std::string> thread_id) override;
  boost::asio::awaitable<ctl::Response> handle_get(std::string key, std::optional<std::string> thread_id) override;

 private:
  std::map<std::string, core::chat::ChatAdapterPtr> adapters_;
  std::shared_ptr<core::chat::ThreadRegistry> registry_;
  std::shared_ptr<ShardMessengerCell> messenger_;
};

}  // namespace velmar::app
