#include "core/src/cron/remind.hpp"

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/backoff.hpp"
#include "base/async/runtime.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/quarantine.hpp"
#include "base/json/fields.hpp"
#include "base/json/strict.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"
#include "base/time/sleep.hpp"

namespace velmar::core::cron {

namespace log = base::log;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kMinDelay = 60;
constexpr std::uint64_t kMaxDelay = 30 * 86400;

struct ReminderStore::State {
  std::filesystem::path path;
  mutable base::async::AsyncMutex mu;
  std::vector<Reminder> list;
};

// ----- the file -----

namespace {

Reminder read_entry(const json::value& value, std::size_t index) {
  const base::json::ObjectReader r(value, fmt::format("[{}]", index));
  Reminder out;
  out.id = std::string(r.string("id"));
  out.channel_id = r.uint64("channel_id");
  // 0 is no channel: such an entry could never be posted.
  if (out.channel_id == 0) throw base::Error(r.path_of("channel_id") + ": 0 is not a channel id");
  out.sender_id = r.uint64("sender_id");
  const auto& targets = r.array("targets");
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!targets[i].is_string()) {
      throw base::json::type_error(base::json::index_path(r.path_of("targets"), i), "a string", targets[i]);
    }
    out.targets.emplace_back(targets[i].as_string());
  }
  out.message = std::string(r.string("message"));
  out.fire_at = base::with_context(r.path_of("fire_at"), [&] { return base::time::parse_rfc3339(r.string("fire_at")); });
  out.created_at =
      base::with_context(r.path_of("created_at"), [&] { return base::time::parse_rfc3339(r.string("created_at")); });
  return out;
}

void set_aside(const std::filesystem::path& path, const base::time::Clock& clock) {
  try {
    const auto moved = base::fs::quarantine_corrupt(path, clock);
    VLOG_WARN(kRemindLogTarget, "moved unreadable reminders file aside", log::kv("path", moved.string()));
  } catch (const base::Error& e) {
    VLOG_WARN(kRemindLogTarget, "could not move unreadable reminders file aside", log::kv("error", e.one_line()));
  }
}

}  // namespace

using base::json::json_string;

std::string ReminderStore::serialize(const std::vector<Reminder>& list) {
  if (list.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& r = list[i];
    out += "  {\n";
    out += "    \"id\": " + json_string(r.id) + ",\n";
    out += fmt::format("    \"channel_id\": {},\n", r.channel_id);
    out += fmt::format("    \"sender_id\": {},\n", r.sender_id);
    if (r.targets.empty()) {
      out += "    \"targets\": [],\n";
    } else {
      out += "    \"targets\": [\n";
      for (std::size_t t = 0; t < r.targets.size(); ++t) {
        out += "      " + json_string(r.targets[t]) + (t + 1 < r.targets.size() ? ",\n" : "\n");
      }
      out += "    ],\n";
    }
    out += "    \"message\": " + json_string(r.message) + ",\n";
    out += "    \"fire_at\": " + json_string(base::time::format_rfc3339_fewest(r.fire_at)) + ",\n";
    out += "    \"created_at\": " + json_string(base::time::format_rfc3339_fewest(r.created_at)) + "\n";
    out += i + 1 < list.size() ? "  },\n" : "  }\n";
  }
  return out + "]";
}

ReminderStore ReminderStore::load(std::filesystem::path path, const base::time::Clock& clock) {
  auto state = std::make_shared<State>();
  state->path = std::move(path);
  // Temporaries of a writer killed mid-write are this owner's to clear.
  base::fs::remove_stale_temporaries(state->path);
  const std::string path_text = state->path.string();
  std::ifstream in(state->path, std::ios::binary);
  const int open_errno = errno;
  if (in) {
    std::ostringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    std::optional<json::value> doc;
    try {
      if (in.bad()) throw base::os_error("cannot read " + path_text, errno);
      base::text::check_utf8(text);
      doc = base::json::parse_strict(text);
      if (!doc->is_array()) throw base::json::type_error("", "an array", *doc);
    } catch (const std::exception& e) {
      VLOG_WARN(kRemindLogTarget, "failed to parse reminders.json, starting empty",
                log::kv("error", base::error_from(e).one_line()));
      doc.reset();
      in.close();
      set_aside(state->path, clock);
    }
    if (doc) {
      const auto& entries = doc->as_array();
      for (std::size_t i = 0; i < entries.size(); ++i) {
        try {
          state->list.push_back(read_entry(entries[i], i));
        } catch (const std::exception& e) {
          VLOG_WARN(kRemindLogTarget, "skipping invalid reminder entry", log::kv("index", i),
                    log::kv("error", base::error_from(e).one_line()));
        }
      }
    }
  } else if (open_errno != ENOENT) {
    // Unreadable now (permissions, a directory): keep it for inspection
    // rather than overwrite it with the next change.
    VLOG_WARN(kRemindLogTarget, "failed to read reminders.json, starting empty",
              log::kv("error", base::os_error("cannot open " + path_text, open_errno).message()));
    set_aside(state->path, clock);
  }
  VLOG_INFO(kRemindLogTarget, "loaded reminders", log::kv("count", state->list.size()), log::kv("path", path_text));
  return ReminderStore(std::move(state));
}

const std::filesystem::path& ReminderStore::path() const noexcept { return state_->path; }

boost::asio::awaitable<std::vector<Reminder>> ReminderStore::pending() const {
  auto guard = co_await state_->mu.lock();
  co_return state_->list;
}

boost::asio::awaitable<void> ReminderStore::add(Reminder reminder) {
  auto guard = co_await state_->mu.lock();
  state_->list.push_back(std::move(reminder));
  persist(state_->list);
}

boost::asio::awaitable<void> ReminderStore::remove(std::string id) {
  auto guard = co_await state_->mu.lock();
  std::erase_if(state_->list, [&](const Reminder& r) { return r.id == id; });
  persist(state_->list);
}

void ReminderStore::persist(const std::vector<Reminder>& list) const {
  std::string bytes;
  try {
    bytes = serialize(list);
  } catch (const std::exception& e) {
    VLOG_ERROR(kRemindLogTarget, "failed to serialize reminders, skipping persist",
               log::kv("error", base::error_from(e).one_line()));
    return;
  }
  const auto parent = state_->path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      VLOG_ERROR(kRemindLogTarget, "failed to create reminders directory",
                 log::kv("error", base::os_error("cannot create " + parent.string(), ec).message()));
      return;
    }
  }
  try {
    base::fs::write_private_atomic(state_->path, bytes);
  } catch (const std::exception& e) {
    VLOG_ERROR(kRemindLogTarget, "failed to persist reminders.json", log::kv("error", base::error_from(e).one_line()));
  }
}

// ----- delays and texts -----

std::uint64_t parse_delay(std::string_view input) {
  const std::string text = base::text::to_lower(base::text::trim(input));
  if (text.empty()) throw DelayError("empty delay");
  const auto invalid = [&] { return DelayError("invalid number in delay: " + std::string(input)); };
  std::uint64_t total = 0;
  bool saturated = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] < '0' || text[pos] > '9') throw invalid();
    std::uint64_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) throw invalid();
      n = n * 10 + digit;
      ++pos;
    }
    std::uint64_t unit = 60;  // a final run without a unit is minutes
    if (pos < text.size()) {
      const std::size_t at = pos;
      const char32_t c = base::text::next_code_point(text, pos);
      switch (c) {
        case U'd': unit = 86400; break;
        case U'h': unit = 3600; break;
        case U'm': unit = 60; break;
        default:
          throw DelayError("unknown unit '" + text.substr(at, pos - at) + "' in delay (use m/h/d)");
      }
    }
    if (n > std::numeric_limits<std::uint64_t>::max() / unit) {
      saturated = true;
    } else {
      const std::uint64_t part = n * unit;
      if (total > std::numeric_limits<std::uint64_t>::max() - part) saturated = true;
      else total += part;
    }
  }
  if (saturated || total > kMaxDelay) throw DelayError("maximum delay is 30d");
  if (total < kMinDelay) throw DelayError("minimum delay is 1m");
  return total;
}

std::string format_delay(std::uint64_t s) {
  std::vector<std::string> parts;
  if (s >= 86400) parts.push_back(fmt::format("{}d", s / 86400));
  if (s % 86400 >= 3600) parts.push_back(fmt::format("{}h", s % 86400 / 3600));
  if (s % 3600 >= 60) parts.push_back(fmt::format("{}m", s % 3600 / 60));
  if (parts.empty()) return "< 1m";
  return fmt::format("{}", fmt::join(parts, " "));
}

namespace {
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}
}  // namespace

std::string sanitize_message(std::string_view text) {
  std::string out = replace_all(std::string(text), "@everyone", "@\u200beveryone");
  return replace_all(std::move(out), "@here", "@\u200bhere");
}

std::string reminder_text(const Reminder& r) {
  return fmt::format("⏰ **Reminder** from <@{}>:\n\"{}\"\ncc {}", r.sender_id, r.message, fmt::join(r.targets, " "));
}

// ----- the timer task -----

namespace {

bool is_permanent(const std::exception& e) {
  const auto* post = dynamic_cast<const PostError*>(&e);
  if (post == nullptr || !post->status()) return false;
  const int status = *post->status();
  return status >= 400 && status < 500 && status != 429;
}

boost::asio::awaitable<void> reminder_timer(std::shared_ptr<MessagePoster> poster, ReminderStore store,
                                            Reminder reminder, const base::time::Clock* clock, ReminderRetry retry) {
  const auto now = clock->now_system();
  if (reminder.fire_at > now) co_await base::time::sleep_for(*clock, reminder.fire_at - now);
  const std::string text = reminder_text(reminder);
  base::async::Backoff retry_delay(retry.first_delay, retry.max_delay);
  for (int attempt = 0;; ++attempt) {
    std::string error;
    bool permanent = false;
    std::optional<int> status;
    try {
      co_await poster->post_message(reminder, text);
      VLOG_INFO(kRemindLogTarget, "reminder fired", log::kv("id", reminder.id), log::kv("channel", reminder.channel_id));
      co_await store.remove(reminder.id);
      co_return;
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      error = base::error_from(e).one_line();
    } catch (const std::exception& e) {
      error = base::error_from(e).one_line();
      permanent = is_permanent(e);
      if (const auto* post = dynamic_cast<const PostError*>(&e)) status = post->status();
    }
    if (permanent) {
      // A deleted channel or a lost permission never heals; keeping the
      // reminder would repost it at every start and hold the user's quota.
      VLOG_WARN(kRemindLogTarget, "dropping reminder that cannot be posted", log::kv("status", *status),
                log::kv("id", reminder.id), log::kv("error", error));
      co_await store.remove(reminder.id);
      co_return;
    }
    if (attempt >= retry.max_retries) {
      VLOG_ERROR(kRemindLogTarget, "failed to send reminder — keeping for retry on next restart",
                 log::kv("error", error), log::kv("id", reminder.id));
      co_return;
    }
    VLOG_WARN(kRemindLogTarget, "failed to send reminder, retrying", log::kv("error", error),
              log::kv("id", reminder.id),
              log::kv("retry_in_secs", std::chrono::duration_cast<std::chrono::seconds>(retry_delay.delay()).count()));
    co_await retry_delay.wait(*clock);
  }
}

}  // namespace

void schedule_reminder(boost::asio::any_io_executor ex, std::shared_ptr<MessagePoster> poster, ReminderStore store,
                       Reminder reminder, const base::time::Clock& clock, ReminderRetry retry) {
  std::string name = "reminder " + reminder.id;
  base::async::spawn(std::move(ex), reminder_timer(std::move(poster), std::move(store), std::move(reminder), &clock, retry),
                     std::move(name));
}

}  // namespace velmar::core::cron
