#include "gateway/src/adapters/feishu_card/registry.hpp"

#include <chrono>
#include <set>

namespace velmar::gateway::adapters::feishu_card {

std::uint64_t FeishuStreamSession::next_sequence(base::time::SteadyTime now) {
  ++sequence;
  last_update = now;
  return sequence;
}

void FeishuStreamRegistry::Locked::promote(const std::string& key, std::string card_id, std::string message_id,
                                           std::string text) {
  FeishuStreamSession session{std::move(card_id), std::move(message_id), std::move(text), now(), 0, false};
  auto [it, inserted] = owner_.sessions_.try_emplace(key, std::move(session));
  if (!inserted) {
    it->second = std::move(session);
    return;
  }
  owner_.order_.push_back(key);
  if (owner_.sessions_.size() > kCapacity) evict();
  if (owner_.order_.size() > 2 * kCapacity) compact();
}

void FeishuStreamRegistry::Locked::compact() {
  std::set<std::string_view> seen;
  std::deque<std::string> kept;
  for (auto& key : owner_.order_) {
    const auto it = owner_.sessions_.find(key);
    if (it == owner_.sessions_.end() || !seen.insert(it->first).second) continue;
    kept.push_back(std::move(key));
  }
  owner_.order_ = std::move(kept);
}

void FeishuStreamRegistry::Locked::evict() {
  const std::size_t target = owner_.sessions_.size() / 2;
  std::size_t removed = 0;
  while (removed < target && !owner_.order_.empty()) {
    if (owner_.sessions_.erase(owner_.order_.front()) != 0) ++removed;
    owner_.order_.pop_front();
  }
}

FeishuStreamSession* FeishuStreamRegistry::Locked::get_mut(std::string_view key) {
  const auto it = owner_.sessions_.find(key);
  return it == owner_.sessions_.end() ? nullptr : &it->second;
}

std::optional<FeishuStreamSession> FeishuStreamRegistry::Locked::remove(std::string_view key) {
  const auto it = owner_.sessions_.find(key);
  if (it == owner_.sessions_.end()) return std::nullopt;
  FeishuStreamSession out = std::move(it->second);
  owner_.sessions_.erase(it);
  return out;
}

std::vector<std::string> FeishuStreamRegistry::Locked::idle_keys(std::uint64_t idle_ms) const {
  const auto t = now();
  std::vector<std::string> keys;
  for (const auto& [key, s] : owner_.sessions_) {
    if (s.finished) continue;
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(t - s.last_update).count();
    if (idle >= 0 && static_cast<std::uint64_t>(idle) >= idle_ms) keys.push_back(key);
  }
  return keys;
}

}  // namespace velmar::gateway::adapters::feishu_card
