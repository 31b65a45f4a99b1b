// Reminders: one-shot messages users set from Discord ("/remind"), kept in
// reminders.json until they are posted in their channel at their time. They
// never reach an agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/error/error.hpp"
#include "base/time/clock.hpp"

namespace velmar::core::cron {

inline constexpr const char* kRemindLogTarget = "velmar_core::remind";

struct Reminder {
  std::string id;  // UUID v4, hyphenated lower case
  std::uint64_t channel_id = 0;
  std::uint64_t sender_id = 0;
  std::vector<std::string> targets;  // mention texts
  std::string message;               // already through sanitize_message
  base::time::SystemTime fire_at;
  base::time::SystemTime created_at;
  friend bool operator==(const Reminder&, const Reminder&) = default;
};

// Posting failed. `status` is the platform's HTTP status when it answered.
class PostError : public base::Error {
 public:
  PostError(std::string message, std::optional<int> status) : base::Error(std::move(message)), status_(status) {}
  const std::optional<int>& status() const noexcept { return status_; }

 private:
  std::optional<int> status_;
};

// Posts a text as a new message in a channel (the Discord REST client).
class MessagePoster {
 public:
  virtual ~MessagePoster() = default;
  // Throws PostError (or any error, taken as transient).
  // `reminder` names the channel and who may be mentioned; `content` is the text.
  virtual boost::asio::awaitable<void> post_message(const Reminder& reminder, std::string content) = 0;
};

// The pending reminders and their file. Copies share one list.
class ReminderStore {
 public:
  // Reads the file. Missing: empty. Unreadable or not a JSON array: empty,
  // and the file is moved aside so no later write destroys it. An invalid
  // entry is skipped with a warning. Never fails.
  static ReminderStore load(std::filesystem::path path, const base::time::Clock& clock = base::time::real_clock());

  // A copy of every stored reminder (all are pending: fired ones are removed).
  boost::asio::awaitable<std::vector<Reminder>> pending() const;
  // Appends and writes the file; the write is done under the list's lock, so
  // files land in the order of the changes.
  boost::asio::awaitable<void> add(Reminder reminder);
  // Drops every reminder with this id and writes the file.
  boost::asio::awaitable<void> remove(std::string id);
  // Writes `list` atomically; failures are logged, never thrown.
  void persist(const std::vector<Reminder>& list) const;

  const std::filesystem::path& path() const noexcept;

  // The file's text for a list: a pretty-printed JSON array, two-space indents.
  static std::string serialize(const std::vector<Reminder>& list);

 private:
  struct State;
  explicit ReminderStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Thrown by parse_delay; the message is shown to the user.
class DelayError : public base::Error {
 public:
  using base::Error::Error;
};

// "1d2h30m", "90" (minutes), "1H": seconds between 1 minute and 30 days.
std::uint64_t parse_delay(std::string_view text);
// 95400 -> "1d 2h 30m"; under a minute "< 1m".
std::string format_delay(std::uint64_t seconds);
// Keeps "@everyone" and "@here" from pinging a whole server.
std::string sanitize_message(std::string_view text);
// The posted text: the reminder line, the quoted message, the mentions.
std::string reminder_text(const Reminder& reminder);

// How the timer task retries a post that failed for a passing reason.
struct ReminderRetry {
  int max_retries = 10;
  std::chrono::minutes first_delay{1};
  std::chrono::minutes max_delay{30};
};

// Starts the reminder's timer task, detached: it sleeps until `fire_at`
// (at once when that has passed), posts the text and removes the reminder.
void schedule_reminder(boost::asio::any_io_executor ex, std::shared_ptr<MessagePoster> poster, ReminderStore store,
                       Reminder reminder, const base::time::Clock& clock = base::time::real_clock(),
                       ReminderRetry retry = {});

}  // namespace velmar::core::cron
