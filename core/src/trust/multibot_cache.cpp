/*
 * Keeps a map of thread keys in memory and mirrors it to a JSON file, so lookups need only a short
 * lock while file writes happen on another executor. Loading reads and parses the file and, if
 * either fails, tries to move it aside before a handle exists. A new mark changes the map under
 * the mutex, leaves a full copy in `pending`, and posts a writer unless one is already running.
 * The writer takes copies until none is left, which keeps writes in order and skips the
 * intermediate ones. `writing` and `pending` together tell a waiter whether file work is
 * outstanding.
 */
#include "core/src/trust/multibot_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "base/error/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/quarantine.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/time/rfc3339.hpp"
#include "core/src/acp/redact.hpp"

namespace velmar::core::trust {

namespace log = base::log;
namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = "velmar_core::multibot_cache";

// Whole file; nullopt when it does not exist. Throws for any other failure.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw base::os_error("cannot open " + path.string(), errno);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before it yields data; this is no failure, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno and the error would then report the wrong
      // cause.
      const int e = errno;
      ::close(fd);
      throw base::os_error("cannot read " + path.string(), e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// RFC 3339 in UTC with as many fraction digits as the time needs (0, 3, 6 or 9).
std::string format_detected_at(base::time::SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto frac = ns % 1'000'000'000;
  // Before 1970 the remainder is negative, and adding a second makes the fraction count up from
  // the whole second below. At -250,000,000 ns it becomes 750,000,000, the whole second is -1, and
  // the text ends in 23:59:59.750Z.
  if (frac < 0) frac += 1'000'000'000;
  std::string s = base::time::format_rfc3339_seconds(t - std::chrono::nanoseconds(frac));
  if (frac == 0) return s;
  s.pop_back();  // "Z"
  // The shortest of the three widths that loses nothing: 120,000,000 ns gives .120Z, 120,500,000
  // gives .120500Z and 1 ns gives .000000001Z.
  if (frac % 1'000'000 == 0) {
    s += fmt::format(".{:03}Z", frac / 1'000'000);
  } else if (frac % 1'000 == 0) {
    s += fmt::format(".{:06}Z", frac / 1'000);
  } else {
    s += fmt::format(".{:09}Z", frac);
  }
  return s;
}

// Entries of a parsed file. A bad entry is skipped on its own, so one
// hand-edited line cannot empty the whole cache. Throws when the document
// itself is not a JSON object.
MultibotCache::Entries parse_entries(std::string_view text) {
  const json::value doc = base::json::parse_strict(text);
  const auto* root = doc.if_object();
  if (root == nullptr) throw base::Error("threads.json: expected an object at the top level");
  MultibotCache::Entries entries;
  for (const auto& member : *root) {
    const std::string key(member.key());
    try {
      const auto* entry = member.value().if_object();
      if (entry == nullptr) throw base::Error("expected an object");
      const auto* at = entry->if_contains("detected_at");
      if (at == nullptr) throw base::Error("missing detected_at");
      const auto* s = at->if_string();
      if (s == nullptr) throw base::Error("detected_at: expected a string");
      entries.insert_or_assign(key, MultibotCache::Entry{base::time::parse_rfc3339(*s)});
    } catch (const std::exception& e) {
      VLOG_WARN(kTarget, "skipping threads.json entry without a valid detected_at",
                log::kv("thread", acp::redact_session_ids(key)), log::kv("error", base::error_from(e).one_line()));
    }
  }
  return entries;
}

}  // namespace

// Shared by the handles and by a running writer, so it lives until the last of them lets go.
struct MultibotCache::State {
  std::filesystem::path path;
  boost::asio::any_io_executor blocking;
  const base::time::Clock* clock;

  // Guards every member below; held only for a lookup, an insert and copy,
  // or a hand-over to the writer, never across a file operation.
  mutable std::mutex mutex;
  Entries entries;
  // The newest copy not yet taken by the writer. Marks made while a write
  // runs replace it, so the writer always lands the newest map last.
  std::optional<Entries> pending;
  bool writing = false;
  mutable std::condition_variable idle;

  // Entered with `pending` filled, and at most one runs per state, because a mark posts it only
  // after finding `writing` false. The lock is dropped around the file work, so lookups and marks
  // go on meanwhile.
  static void write_loop(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mutex);
    while (self->pending) {
      Entries copy = std::move(*self->pending);
      // Moving from the value leaves the optional engaged, so without the reset the loop would go
      // on to write a moved-from map over the good file and never end.
      self->pending.reset();
      lock.unlock();
      persist(self->path, copy);
      lock.lock();
    }
    // Cleared under the same lock hold that found `pending` empty. A mark therefore either comes
    // before, and its copy is taken by this loop, or comes after, sees false and posts a new
    // writer.
    self->writing = false;
    self->idle.notify_all();
  }
};

std::filesystem::path multibot_cache_path(const std::filesystem::path& home) {
  return home / ".velmar" / "cache" / "threads.json";
}

MultibotCache MultibotCache::load(std::filesystem::path path, boost::asio::any_io_executor blocking,
                                  const base::time::Clock& clock) {
  auto state = std::make_shared<State>();
  state->path = std::move(path);
  state->blocking = std::move(blocking);
  state->clock = &clock;
  // Temporaries of a writer killed mid-write are this owner's to clear.
  base::fs::remove_stale_temporaries(state->path);

  bool bad = false;
  std::optional<std::string> text;
  try {
    text = read_whole(state->path);
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "failed to read threads.json, starting empty", log::kv("error", base::error_from(e).one_line()));
    bad = true;
  }
  // A missing file leaves `text` empty and `bad` false, so nothing is parsed and nothing is moved
  // aside.
  if (text) {
    try {
      state->entries = parse_entries(*text);
    } catch (const std::exception& e) {
      VLOG_WARN(kTarget, "failed to parse threads.json, starting empty",
                log::kv("error", base::error_from(e).one_line()));
      bad = true;
    }
  }
  if (bad) {
    // Keep what could not be read: the next mark rewrites the file.
    try {
      auto aside = base::fs::quarantine_corrupt(state->path, clock);
      VLOG_WARN(kTarget, "moved unreadable threads.json aside", log::kv("path", aside.string()));
    } catch (const std::exception& e) {
      VLOG_WARN(kTarget, "failed to move unreadable threads.json aside",
                log::kv("error", base::error_from(e).one_line()));
    }
  }
  VLOG_INFO(kTarget, "loaded multibot cache", log::kv("count", state->entries.size()),
            log::kv("path", state->path.string()));
  return MultibotCache(std::move(state));
}

bool MultibotCache::is_multibot(std::string_view thread_key) const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.find(thread_key) != state_->entries.end();
}

void MultibotCache::mark_multibot(std::string_view thread_key) {
  {
    std::lock_guard lock(state_->mutex);
    // try_emplace leaves an existing entry alone, so the first detection time stays and a repeated
    // mark causes no write.
    auto [it, inserted] = state_->entries.try_emplace(std::string(thread_key), Entry{state_->clock->now_system()});
    if (!inserted) return;
    state_->pending = state_->entries;
    if (state_->writing) return;  // the running writer takes the new copy
    state_->writing = true;
  }
  // Posted after the lock is released. The captured pointer keeps the state alive should the last
  // handle go away before the write has ended.
  boost::asio::post(state_->blocking, [self = state_] { State::write_loop(self); });
}

std::string MultibotCache::serialize(const Entries& entries) {
  if (entries.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, entry] : entries) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    // Serialized as a JSON string so that quotes, backslashes and control characters in a key are
    // escaped.
    out += json::serialize(json::string(key));
    out += ": {\n    \"detected_at\": ";
    out += json::serialize(json::string(format_detected_at(entry.detected_at)));
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

void MultibotCache::persist(const std::filesystem::path& path, const Entries& entries) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      VLOG_WARN(kTarget, "failed to create cache directory",
                log::kv("error", base::os_error("cannot create " + path.parent_path().string(), ec).one_line()));
      // The marks stay in memory, and the next new one tries again with the full map.
      return;
    }
  }
  std::string bytes;
  try {
    bytes = serialize(entries);
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "failed to serialize multibot cache", log::kv("error", base::error_from(e).one_line()));
    return;
  }
  try {
    base::fs::write_private_atomic(path, bytes);
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "failed to persist threads.json", log::kv("error", base::error_from(e).one_line()));
  }
}

bool MultibotCache::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is tested before waiting and after each wake-up, so an idle cache returns at
  // once; at the timeout its value is the result.
  return state_->idle.wait_for(lock, timeout, [&] { return !state_->writing && !state_->pending; });
}

const std::filesystem::path& MultibotCache::path() const noexcept { return state_->path; }

std::size_t MultibotCache::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

MultibotCache::Entries MultibotCache::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries;
}

}  // namespace velmar::core::trust
