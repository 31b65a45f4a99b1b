// Keeps bots that answer each other in a thread from talking forever: counts
// the bot messages since the last human one, per thread, against a soft limit
// from the configuration and a fixed hard limit. The owning adapter holds the
// tracker behind its own async lock; the tracker does no locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmar::core::trust {

inline constexpr std::uint32_t kHardBotTurnLimit = 1000;

// Where a thread's counters stand after a bot message.
enum class BotTurnLimit : std::uint8_t {
  Below,         // under both limits
  SoftReached,   // the soft count equals max_bot_turns
  SoftExceeded,  // past the soft limit, the hard one not reached
  HardReached,   // the hard count equals the hard limit
  HardExceeded,  // past the hard limit
};

struct BotTurnCount {
  BotTurnLimit limit = BotTurnLimit::Below;
  std::uint32_t soft_count = 0;
};

// What the adapter does with one bot message.
struct BotTurnOutcome {
  enum class Kind : std::uint8_t {
    Continue,  // hand the message on as usual
    Announce,  // a limit is reached: post `text` in the thread
    Ignore,    // drop it without a word
  };
  Kind kind = Kind::Continue;
  // Announce only.
  std::string text;
  std::uint32_t count = 0;
  bool hard = false;

  friend bool operator==(const BotTurnOutcome&, const BotTurnOutcome&) = default;
};

class BotTurnTracker {
 public:
  explicit BotTurnTracker(std::uint32_t max_bot_turns) : max_bot_turns_(max_bot_turns) {}

  // Resets the thread's counters; a thread no bot wrote in gets no entry.
  void on_human_message(std::string_view thread_key);
  // Counts one bot message (creating the entry) and says where it stands.
  BotTurnCount on_bot_message(std::string_view thread_key);
  // Counts one bot message and decides what happens to it.
  BotTurnOutcome classify_bot_message(std::string_view thread_key);

  // The thread's soft count as it stands (0 without an entry); reads only.
  std::uint32_t turns(std::string_view thread_key) const;

  std::uint32_t max_bot_turns() const noexcept { return max_bot_turns_; }
  // Threads with an entry (entries are reset, never removed).
  std::size_t size() const noexcept { return counts_.size(); }

 private:
  struct Counters {
    std::uint32_t soft = 0;
    std::uint32_t hard = 0;
  };
  std::unordered_map<std::string, Counters> counts_;
  std::uint32_t max_bot_turns_;
};

}  // namespace velmar::core::trust
