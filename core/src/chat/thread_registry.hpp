// Which platform a thread id lives on, as the adapters saw it when they
// dispatched a message there. The control socket reads it to route
// `velmar set thread.name` to the right adapter. Bounded: the least recently
// registered entries go first.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmar::core::chat {

class ThreadRegistry final {
 public:
  static constexpr std::size_t kDefaultCapacity = 10'000;
  explicit ThreadRegistry(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;

  // Records (or refreshes) the thread's platform. Safe from any thread.
  void register_thread(std::string_view thread_id, std::string_view platform);
  std::optional<std::string> platform_of(std::string_view thread_id) const;
  std::size_t size() const;

 private:
  // Never held across a suspension point, so a plain shared mutex serves.
  mutable std::shared_mutex mu_;
  std::size_t capacity_;
  // Most recent at the front.
  std::list<std::pair<std::string, std::string>> order_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, std::string>>::iterator> index_;
};

std::shared_ptr<ThreadRegistry> new_registry();

}  // namespace velmar::core::chat
