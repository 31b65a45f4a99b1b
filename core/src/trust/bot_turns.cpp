/*
 * Decides, for each bot message in a thread, whether it is handled, announced as the one that
 * reaches a limit, or dropped. on_bot_message raises the thread's counters and compares them with
 * both limits, and classify_bot_message turns the result into an outcome with its text. A human
 * message sets the counters back to zero, so bots may continue.
 */
#include "core/src/trust/bot_turns.hpp"

#include <limits>

#include <fmt/format.h>

namespace velmar::core::trust {

namespace {
// Saturates: a thread flooded past four billion bot messages must not wrap
// back to zero and start answering again.
void bump(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}
}  // namespace

void BotTurnTracker::on_human_message(std::string_view thread_key) {
  auto it = counts_.find(std::string(thread_key));
  // Resets the soft and the hard count together. They also rise together, so the two are equal at
  // all times.
  if (it != counts_.end()) it->second = Counters{};
}

std::uint32_t BotTurnTracker::turns(std::string_view thread_key) const {
  auto it = counts_.find(std::string(thread_key));
  return it == counts_.end() ? 0 : it->second.soft;
}

// With a soft limit of 3, messages 1 and 2 are Below, message 3 is SoftReached and message 4
// onward SoftExceeded, until message 1000 is HardReached.
BotTurnCount BotTurnTracker::on_bot_message(std::string_view thread_key) {
  auto& c = counts_[std::string(thread_key)];
  bump(c.soft);
  bump(c.hard);
  // The hard limit is judged first, so it is announced even after the soft
  // limit silenced the thread.
  BotTurnLimit limit = BotTurnLimit::Below;
  if (c.hard > kHardBotTurnLimit) {
    limit = BotTurnLimit::HardExceeded;
  } else if (c.hard == kHardBotTurnLimit) {
    limit = BotTurnLimit::HardReached;
  } else if (c.soft > max_bot_turns_) {
    limit = BotTurnLimit::SoftExceeded;
  } else if (c.soft == max_bot_turns_) {
    limit = BotTurnLimit::SoftReached;
  }
  return BotTurnCount{limit, c.soft};
}

// Counts as well as decides, so call it once per message and not together with on_bot_message.
// Reached means exact equality, so each limit is announced once between resets.
BotTurnOutcome BotTurnTracker::classify_bot_message(std::string_view thread_key) {
  const auto [limit, n] = on_bot_message(thread_key);
  switch (limit) {
    case BotTurnLimit::HardReached:
      return BotTurnOutcome{BotTurnOutcome::Kind::Announce,
                            fmt::format("🛑 Hard bot turn limit reached ({}). A human must reply to continue.",
                                        kHardBotTurnLimit),
                            kHardBotTurnLimit, true};
    case BotTurnLimit::SoftReached:
      return BotTurnOutcome{BotTurnOutcome::Kind::Announce,
                            fmt::format("⚠️ Bot turn limit reached ({}/{}). A human must reply in this thread to "
                                        "continue bot-to-bot conversation.",
                                        n, max_bot_turns_),
                            n, false};
    case BotTurnLimit::HardExceeded:
    case BotTurnLimit::SoftExceeded:
      return BotTurnOutcome{BotTurnOutcome::Kind::Ignore, {}, 0, false};
    case BotTurnLimit::Below:
      break;
  }
  return BotTurnOutcome{};
}

}  // namespace velmar::core::trust
