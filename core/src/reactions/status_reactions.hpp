// The status emoji of one agent turn on the chat message that started it:
// queued, thinking, a tool class, two stall levels, done or failed. One emoji
// at a time (the new one is added before the old one is removed); a
// successful turn also gets one flourish that stays. Changes from the
// agent's stream are debounced, and two stall timers show a quiet agent.
// Reaction calls are decoration: their failures are dropped without a log
// line or a retry.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/time/clock.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "core/src/config/config.hpp"

namespace velmar::core::reactions {

using chat::Task;

// Fixed emojis, not configurable.
inline constexpr std::string_view kStallSoftEmoji = "\U0001F971";  // 🥱
inline constexpr std::string_view kStallHardEmoji = "\U0001F628";  // 😨
inline constexpr std::string_view kFlourishEmojis[8] = {
    "\U0001F60A", "\U0001F60E", "\U0001FAE1", "\U0001F913",
    "\U0001F60F", "\u270C\uFE0F", "\U0001F4AA", "\U0001F9BE",
};

// The emoji for a tool call's title: web, coding or the plain tool emoji,
// by lower-cased substring tests (web words win over coding words).
std::string classify_tool(std::string_view title, const config::ReactionEmojis& emojis);

// Cheap to copy: copies share one state, so the creator and the turn drive
// the same controller. Every operation is a coroutine that never fails.
// Timer tasks run on the executor of the coroutine that starts them and
// sleep on the given clock.
class StatusReactionController {
 public:
  StatusReactionController(bool enabled, chat::ChatAdapterPtr adapter, chat::MessageRef message,
                           config::ReactionEmojis emojis, config::ReactionTiming timing);
  // The same, with the clock the timers sleep on (tests pass a ManualClock,
  // which must outlive every copy and every timer).
  StatusReactionController(bool enabled, chat::ChatAdapterPtr adapter, chat::MessageRef message,
                           config::ReactionEmojis emojis, config::ReactionTiming timing,
                           const base::time::Clock& clock);

  bool enabled() const noexcept { return enabled_; }

  // At once: the queued emoji.
  Task<void> set_queued();
  // Debounced: the thinking emoji.
  Task<void> set_thinking();
  // Debounced: the emoji classify_tool picks for the title.
  Task<void> set_tool(std::string title);
  // Freezes the controller on the done emoji, then adds one random flourish
  // (also when already finished).
  Task<void> set_done();
  // Freezes the controller on the error emoji.
  Task<void> set_error();
  // Removes the status emoji (never the flourish); stops every timer.
  Task<void> clear();

  struct Inner;

 private:
  bool enabled_;
  std::shared_ptr<Inner> inner_;
};

}  // namespace velmar::core::reactions
