/*
 * Passes one weakly held messenger between threads under a mutex; a null or expired argument
 * differs: only null leaves the cell unfilled.
 */
#include "core/src/chat/shard_messenger.hpp"

namespace velmar::core::chat {

bool ShardMessengerCell::set(const std::shared_ptr<ShardMessenger>& messenger) {
  std::lock_guard lock(mu_);
  if (filled_ || !messenger) return false;
  filled_ = true;
  value_ = messenger;
  return true;
}

std::shared_ptr<ShardMessenger> ShardMessengerCell::get() const {
  std::lock_guard lock(mu_);
  return value_.lock();
}

}  // namespace velmar::core::chat
