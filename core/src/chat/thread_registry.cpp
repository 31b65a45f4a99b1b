/*
 * Keeps a bounded map from thread to platform: the list owns the strings in registration order,
 * the index finds their nodes, and one mutex guards both. Lookups do not refresh an entry.
 */
#include "core/src/chat/thread_registry.hpp"

#include <mutex>

namespace velmar::core::chat {

void ThreadRegistry::register_thread(std::string_view thread_id, std::string_view platform) {
  std::unique_lock lock(mu_);
  if (auto it = index_.find(thread_id); it != index_.end()) {
    it->second->second = std::string(platform);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(std::string(thread_id), std::string(platform));
  // The key views the string inside the list node, whose address is stable; hence eviction erases
  // the index entry before the node.
  index_.emplace(order_.front().first, order_.begin());
  while (order_.size() > capacity_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

std::optional<std::string> ThreadRegistry::platform_of(std::string_view thread_id) const {
  std::shared_lock lock(mu_);
  auto it = index_.find(thread_id);
  if (it == index_.end()) return std::nullopt;
  return it->second->second;
}

std::size_t ThreadRegistry::size() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

std::shared_ptr<ThreadRegistry> new_registry() { return std::make_shared<ThreadRegistry>(); }

}  // namespace velmar::core::chat
