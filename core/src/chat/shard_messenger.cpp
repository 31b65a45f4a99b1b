#include "core/src/chat/shard_messenger.hpp"

namespace velmar::core::chat {

bool ShardMessengerCell::set(std::shared_ptr<ShardMessenger> messenger) {
  std::lock_guard lock(mu_);
  if (value_) return false;
  value_ = std::move(messenger);
  return true;
}

std::shared_ptr<ShardMessenger> ShardMessengerCell::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

}  // namespace velmar::core::chat
