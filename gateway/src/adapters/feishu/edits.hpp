// What the Feishu reply side keeps and maps besides the requests: the count
// of edits made per message (Feishu refuses an edit beyond its limit with
// code 230072), the recognition of that refusal, the reaction emoji table,
// and the GatewayResponse of a reply that carries a request id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/broadcast.hpp"

namespace velmar::gateway::adapters::feishu {

using EventSender = std::shared_ptr<base::async::BroadcastChannel<std::string>>;

// Edits counted per message id, bounded with insertion-order eviction: the
// queue records first insertion only, and above kCapacity ids the oldest half
// goes at once. Each operation holds the one mutex for its whole body.
class EditCountsCache {
 public:
  static constexpr std::uint32_t kEditCap = 18;
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::uint32_t kCapped = UINT32_MAX;  // Feishu refused an edit
  static constexpr std::int64_t kFeishuCapCode = 230072;

  // True when the id's count is 18 or more, a capped id included.
  bool is_edit_cap_reached(std::string_view message_id) const;
  // One edit more (a capped id stays capped); a new id enters at 0 first.
  void increment_edit_count(const std::string& message_id);
  // The id is capped from now on.
  void mark_edit_cap(const std::string& message_id);

  std::size_t size() const;

 private:
  // With the lock held, after a new id: above kCapacity ids, the oldest
  // n / 2 go.
  void evict_if_overcap();

  mutable std::mutex mu_;
  std::map<std::string, std::uint32_t, std::less<>> counts_;
  std::deque<std::string> order_;
};

// Whether a response body reports Feishu's edit limit: as JSON, an object
// whose "code" is the integer 230072; otherwise a body holding "230072" or
// "number of times it can be edited".
bool is_feishu_cap_reached_body(std::string_view body);

// The Feishu reaction type of an emoji, by exact comparison with the fixed
// table of eight; none for any other text.
std::optional<std::string_view> emoji_to_feishu_reaction(std::string_view emoji);

// Publishes the GatewayResponse {request_id, success, thread_id null,
// message_id, error} when there is a request id; a failure to write or to
// publish (no receiver) is ignored.
void emit_response(const EventSender& events, const std::optional<std::string>& request_id, bool success,
                   std::optional<std::string> message_id, std::optional<std::string> error);

}  // namespace velmar::gateway::adapters::feishu
