/*
 * Holds what a prompt turn reads, asks the trust settings about a sender, and puts the parts of a
 * message into the order the agent gets them. The constructor turns the two limits from seconds
 * into turn timings; with_trust and with_turn_timings then replace a whole member and return the
 * router, so the calls can be chained. Nothing here locks, so both have to run before other tasks
 * read the router.
 */
#include "core/src/adapter/router.hpp"

#include <variant>

#include "base/log/log.hpp"

namespace velmar::core::adapter {

namespace log = base::log;

AdapterRouter::AdapterRouter(std::shared_ptr<acp::SessionPool> pool, config::ReactionsConfig reactions,
                             config::TableMode table_mode, std::uint64_t prompt_hard_timeout_secs,
                             std::uint64_t liveness_check_secs, config::StringMap workspace_aliases,
                             std::string bot_home)
    : pool_(std::move(pool)),
      reactions_(std::move(reactions)),
      table_mode_(table_mode),
      workspace_aliases_(std::move(workspace_aliases)),
      bot_home_(std::move(bot_home)) {
  // Inactivity is measured on a liveness tick, so with ticks of 60 s and a limit of 45 s a silent
  // agent is noticed after about 60 s. The values are kept as given.
  if (liveness_check_secs >= prompt_hard_timeout_secs)
    VLOG_WARN(kLogTarget,
              "pool.liveness_check_secs >= pool.prompt_hard_timeout_secs; inactivity will only be detected after the "
              "next liveness tick. Lower liveness_check_secs.",
              log::kv("liveness_check_secs", liveness_check_secs),
              log::kv("prompt_hard_timeout_secs", prompt_hard_timeout_secs));
  // Saturate rather than overflow for absurd configured values.
  constexpr std::uint64_t kMaxSecs = std::uint64_t(std::chrono::milliseconds::max().count() / 1000);
  timings_.prompt_hard_timeout = std::chrono::seconds(std::min(prompt_hard_timeout_secs, kMaxSecs));
  timings_.liveness_check = std::chrono::seconds(std::min(liveness_check_secs, kMaxSecs));
}

AdapterRouter& AdapterRouter::with_trust(trust::PlatformTrustConfigs trust) {
  trust_ = std::move(trust);
  return *this;
}

AdapterRouter& AdapterRouter::with_turn_timings(TurnTimings timings) {
  timings_ = timings;
  return *this;
}

trust::Decision AdapterRouter::gate_incoming(std::string_view platform, std::string_view channel_id, bool is_dm,
                                             std::string_view sender_id) const {
  return trust_.decide(platform, channel_id, is_dm, sender_id);
}

std::vector<acp::ContentBlock> AdapterRouter::pack_arrival_event(std::string_view sender_json, std::string_view prompt,
                                                                 std::vector<acp::ContentBlock> blocks) {
  std::vector<acp::ContentBlock> out;
  out.reserve(blocks.size() + 2);
  if (!sender_json.empty()) {
    std::string ctx = "<sender_context>\n";
    ctx += sender_json;
    ctx += "\n</sender_context>";
    out.push_back(acp::ContentBlock::text(std::move(ctx)));
  }
  // Two passes over one vector: the first moves the text blocks out, the second the rest. A
  // moved-from variant keeps its alternative, so the second pass still skips the blocks already
  // taken.
  for (auto& b : blocks)
    if (std::holds_alternative<acp::TextBlock>(b.block)) out.push_back(std::move(b));
  if (!prompt.empty()) out.push_back(acp::ContentBlock::text(std::string(prompt)));
  for (auto& b : blocks)
    if (!std::holds_alternative<acp::TextBlock>(b.block)) out.push_back(std::move(b));
  return out;
}

}  // namespace velmar::core::adapter
