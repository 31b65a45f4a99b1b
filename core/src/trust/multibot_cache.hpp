// Threads known to hold more than one bot, remembered for the life of the
// installation: a map in memory for quick answers, and threads.json so the
// knowledge survives restarts. Finding out costs a history fetch, which is
// why marks are never removed.
//
// The cache is a handle: copies share one map and one file writer, so the
// Discord and Slack adapters can each hold one.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/time/clock.hpp"

namespace velmar::core::trust {

// threads.json in the cache directory of .velmar under the broker's home.
std::filesystem::path multibot_cache_path(const std::filesystem::path& home);

class MultibotCache {
 public:
  struct Entry {
    // When the thread was first marked (UTC).
    base::time::SystemTime detected_at;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

  // Reads the file once. A missing file gives an empty cache. A file that
  // cannot be parsed is moved aside ("threads.json.corrupt-<time>") so that
  // the next write cannot destroy it; an entry without a usable
  // `detected_at` is skipped on its own. Never fails. Writes run on
  // `blocking` (the runtime's blocking pool); `clock` stamps new marks and
  // names moved-aside files, and must outlive the cache.
  static MultibotCache load(std::filesystem::path path, boost::asio::any_io_executor blocking,
                            const base::time::Clock& clock = base::time::real_clock());

  bool is_multibot(std::string_view thread_key) const;
  // Records the thread (a second mark changes nothing) and starts rewriting
  // the file; returns at once. Writes never overlap, and the file always ends
  // with the newest map.
  void mark_multibot(std::string_view thread_key);

  // Writes `entries` to `path` atomically, creating missing directories.
  // Failures are only logged. Blocking.
  static void persist(const std::filesystem::path& path, const Entries& entries);

  // The file's text for `entries`: pretty-printed with two spaces.
  static std::string serialize(const Entries& entries);

  // Blocks until every write started so far has ended, for shutdown and
  // tests; false when `timeout` passed first. Never call it from a task of
  // the runtime.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  const std::filesystem::path& path() const noexcept;
  std::size_t size() const;
  // A copy of the map, for inspection.
  Entries entries() const;

 private:
  struct State;
  explicit MultibotCache(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velmar::core::trust
