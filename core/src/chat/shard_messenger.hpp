// The Discord client's way to change the bot's presence, and the cell start-up
// shares with the control socket: the Discord handler fills it on the first
// READY, `velmar set agent.status` reads it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmar::core::chat {

// The request is handed over without waiting for a confirmation.
class ShardMessenger {
 public:
  virtual ~ShardMessenger() = default;
  // Online with a custom status text, or online with no activity.
  virtual void set_presence(std::optional<std::string> custom_status) = 0;
};

// Filled once, when the Discord client is ready. It holds the client
// weakly: the client owns the handler that holds the cell, so a strong hold
// would keep all three alive after the client's run.
class ShardMessengerCell final {
 public:
  // False when the cell was already filled (the first value stays, even
  // once it is gone).
  bool set(const std::shared_ptr<ShardMessenger>& messenger);
  // The messenger while it lives, else nullptr.
  std::shared_ptr<ShardMessenger> get() const;

 private:
  mutable std::mutex mu_;
  bool filled_ = false;
  std::weak_ptr<ShardMessenger> value_;
};

}  // namespace velmar::core::chat
