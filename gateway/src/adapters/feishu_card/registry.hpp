// The live card streams of one Feishu adapter, keyed by the message id the
// broker core addresses the reply by (after a promotion, the id of the post
// the card replaced). One std::mutex guards the map and its insertion-order
// queue; every operation goes through a `Locked` view, which holds it for a
// few map operations and is never kept across a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/clock.hpp"

namespace velmar::gateway::adapters::feishu_card {

struct FeishuStreamSession {
  std::string card_id;     // the card entity, target of element updates
  std::string message_id;  // the interactive message that shows the card
  std::string text;        // the latest full text shown in the card
  base::time::SteadyTime last_update;
  std::uint64_t sequence = 0;  // the number of the last update sent; 0 at creation
  bool finished = false;

  // The number for the next update of this card (the first call gives 1);
  // `now` becomes the last update.
  std::uint64_t next_sequence(base::time::SteadyTime now);
};

class FeishuStreamRegistry {
 public:
  // Above this many sessions an insertion evicts the oldest half.
  static constexpr std::size_t kCapacity = 1024;

  explicit FeishuStreamRegistry(const base::time::Clock& clock) : clock_(clock) {}
  FeishuStreamRegistry(const FeishuStreamRegistry&) = delete;
  FeishuStreamRegistry& operator=(const FeishuStreamRegistry&) = delete;

  // The registry with its mutex held for the view's life.
  class Locked {
   public:
    // A new session {card, message, text, now, 0, not finished} under `key`,
    // replacing one there (which keeps its place in the queue); then, above
    // kCapacity sessions, the oldest keys still present are removed until
    // half of those held are gone.
    void promote(const std::string& key, std::string card_id, std::string message_id, std::string text);
    // The session under `key`, for change while the view lives.
    FeishuStreamSession* get_mut(std::string_view key);
    // Takes the session out; its key stays queued until eviction pops it, or
    // until the queue holds twice kCapacity keys and is cut to the first place
    // of each key still held (sessions removed and made again would otherwise
    // grow it without bound while the map stays small).
    std::optional<FeishuStreamSession> remove(std::string_view key);
    // The keys of the sessions not finished whose last update is at least
    // `idle_ms` whole milliseconds old, a card never updated included (one
    // left streaming would never be finalized otherwise).
    std::vector<std::string> idle_keys(std::uint64_t idle_ms) const;
    // The instant next_sequence is given by the callers.
    base::time::SteadyTime now() const { return owner_.clock_.now_steady(); }
    std::size_t size() const { return owner_.sessions_.size(); }
    std::size_t queued() const { return owner_.order_.size(); }

   private:
    friend class FeishuStreamRegistry;
    explicit Locked(FeishuStreamRegistry& owner) : owner_(owner), lock_(owner.mutex_) {}
    void evict();
    void compact();

    FeishuStreamRegistry& owner_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked lock() { return Locked(*this); }

 private:
  const base::time::Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, FeishuStreamSession, std::less<>> sessions_;
  std::deque<std::string> order_;
};

}  // namespace velmar::gateway::adapters::feishu_card
