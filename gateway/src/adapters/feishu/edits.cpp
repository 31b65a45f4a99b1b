/*
 * Tracks how often each message was edited and translates between the gateway and Feishu: refusal
 * bodies, reaction names and responses. A count climbs by single increments to the cap, or jumps
 * to kCapped through mark_edit_cap. The count map and the insertion queue share one mutex and must
 * hold the same ids, since eviction walks the queue to erase from the map.
 */
#include "gateway/src/adapters/feishu/edits.hpp"

#include <array>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::feishu {

bool EditCountsCache::is_edit_cap_reached(std::string_view message_id) const {
  std::lock_guard lock(mu_);
  const auto it = counts_.find(message_id);
  // An id that was never counted, or was evicted, is below the cap.
  return it != counts_.end() && it->second >= kEditCap;
}

void EditCountsCache::increment_edit_count(const std::string& message_id) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = counts_.try_emplace(message_id, 0);
  // Without this test one more increment would wrap kCapped to 0 and reopen the message for edits.
  if (it->second != kCapped) ++it->second;
  if (inserted) {
    order_.push_back(message_id);
    evict_if_overcap();
  }
}

void EditCountsCache::mark_edit_cap(const std::string& message_id) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = counts_.try_emplace(message_id, kCapped);
  // try_emplace leaves an existing count untouched, so a known id needs this assignment.
  it->second = kCapped;
  if (inserted) {
    order_.push_back(message_id);
    evict_if_overcap();
  }
}

std::size_t EditCountsCache::size() const {
  std::lock_guard lock(mu_);
  return counts_.size();
}

// The 4097th id triggers it: 2048 ids go and 2049 stay. An evicted id loses its count, a capped
// mark included, and starts from 0 if it is edited again.
void EditCountsCache::evict_if_overcap() {
  if (counts_.size() <= kCapacity) return;
  const std::size_t take = counts_.size() / 2;
  for (std::size_t i = 0; i < take && !order_.empty(); ++i) {
    counts_.erase(order_.front());
    order_.pop_front();
  }
}

bool is_feishu_cap_reached_body(std::string_view body) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // Nesting deeper than this is a parse error, which sends the body to the text search below.
  opts.max_depth = 64;
  const boost::json::value doc = boost::json::parse(body, ec, {}, opts);
  if (!ec) {
    const auto* obj = doc.if_object();
    const auto* code = obj ? obj->if_contains("code") : nullptr;
    // Once the body parses, only the code decides: {"code":1,"msg":"230072"} is false, and so is a
    // code given as a string.
    return code && code->is_int64() && code->get_int64() == EditCountsCache::kFeishuCapCode;
  }
  return body.find("230072") != std::string_view::npos ||
         body.find("number of times it can be edited") != std::string_view::npos;
}

// The whole byte sequence must match, so an emoji followed by a variation selector finds nothing.
// The returned view points at a string literal and stays valid.
std::optional<std::string_view> emoji_to_feishu_reaction(std::string_view emoji) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTable{{
      {"\U0001F440", "EYES"},
      {"\U0001F914", "THINKING"},
      {"\U0001F525", "FIRE"},
      {"\U0001F197", "OK"},
      {"\U0001F44D", "THUMBSUP"},
      {"\U0001F631", "SCREAM"},
      {"\u26A1", "LIGHTNING"},
      {"\U0001F468\u200D\U0001F4BB", "TECHNOLOGIST"},
  }};
  for (const auto& [e, type] : kTable)
    if (e == emoji) return type;
  return std::nullopt;
}

void emit_response(const EventSender& events, const std::optional<std::string>& request_id, bool success,
                   std::optional<std::string> message_id, std::optional<std::string> error) {
  if (!request_id || !events) return;
  schema::GatewayResponse r;
  r.request_id = *request_id;
  r.success = success;
  r.message_id = std::move(message_id);
  r.error = std::move(error);
  try {
    events->send(schema::write_response(r));
  } catch (const std::exception&) {
    // A response nobody receives, or one that cannot be written, is dropped.
  }
}

}  // namespace velmar::gateway::adapters::feishu
