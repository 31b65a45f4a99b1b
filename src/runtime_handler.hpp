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
#include "core/src/chat/thread_registry.hpp"
#include "src/ctl.hpp"

namespace velmar::app {

// The Discord client's way to change the bot's presence; the request is
// handed over without waiting for a confirmation.
class ShardMessenger {
 public:
  virtual ~ShardMessenger() = default;
  // Online with a custom status text, or online with no activity.
  virtual void set_presence(std::optional<std::string> custom_status) = 0;
};

// Filled once, when the Discord client is ready.
class ShardMessengerCell final {
 public:
  // False when the cell was already filled (the first value stays).
  bool set(std::shared_ptr<ShardMessenger> messenger);
  std::shared_ptr<ShardMessenger> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ShardMessenger> value_;
};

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
