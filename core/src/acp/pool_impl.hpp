// The session pool's inside, shared by its files and by nothing else: one
// record per conversation key in one map behind one read-write lock, the
// admission semaphore, the state files' order and the spare agent.
//
//   pool.cpp               get, restore, admission, eviction, cleanup, reset, shutdown
//   pool_files.cpp         the session map and metadata files, session credentials
//   pool_spare.cpp         the spare agent
//   pool_options.cpp       configuration options and steering
//   pool_introspection.cpp views, snapshots and the access of turns
//   pool_rules.cpp         the free rules of pool.hpp
//
// A key's record is created when something is first stored for it and
// dropped by `settle` once it holds nothing; its gate goes as soon as the key
// has no session and nobody holds or awaits the gate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/rwlock.hpp"
#include "base/async/semaphore.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/acp/log_detail.hpp"

namespace velmar::core::acp {

namespace detail {

inline constexpr const char* kShuttingDown = "pool is shutting down";

// A conversation key as log lines and errors show it.
std::string rk(std::string_view key);
SessionStartError shutting_down();
// Creates the missing components of `p` with mode 0700; existing ones are
// left as they are. Throws base::Error.
void create_dirs_private(const std::filesystem::path& p);

struct CancelHandle {
  SteeringHandle input;
  std::string session_id;
};

struct Snapshot {
  std::uint64_t seq = 0;
  std::map<std::string, std::string> map;
};

// Everything the pool holds for one conversation key. Each member is set and
// cleared on its own, as the operations of pool.cpp say.
struct KeyRecord {
  // The live agent and what is taken from it when it is installed.
  SharedConnection conn;
  std::optional<base::async::Semaphore::Guard> permit;
  std::optional<CancelHandle> cancel;
  std::optional<SteeringHandle> steering;
  std::shared_ptr<SessionActivity> activity;
  std::optional<int> pgid;
  std::optional<std::string> facade_token;
  // The saved session: the id to restore, the entry of the session map and
  // of the metadata file (the recorded working directory).
  std::optional<std::string> suspended;
  std::optional<std::string> mapping;
  std::optional<std::string> working_dir;
  // What the conversation asked for, kept for its next agent.
  std::optional<std::vector<boost::json::value>> mcp_servers;
  std::optional<boost::json::value> session_meta;
  std::optional<base::time::SteadyTime> cancel_time, stop_time;
  // Held across an agent start and its session request.
  std::shared_ptr<base::async::AsyncMutex> gate;

  bool has_session() const noexcept { return conn || suspended || mapping; }
  bool empty() const noexcept {
    return !conn && !permit && !cancel && !steering && !activity && !pgid && !facade_token && !suspended && !mapping &&
           !working_dir && !mcp_servers && !session_meta && !cancel_time && !stop_time && !gate;
  }
  // The members of a live agent other than the connection and its permit.
  void drop_live() {
    cancel.reset();
    steering.reset();
    activity.reset();
    pgid.reset();
  }
};

// The spare agent (pool_spare.cpp).
struct Spare;
std::shared_ptr<Spare> make_spare(const boost::asio::any_io_executor& ex, const PoolSettings& settings,
                                  std::shared_ptr<std::atomic<bool>> closed);
// The started spare, if it is alive; a refill is started either way.
std::shared_ptr<AcpConnection> take_spare(const std::shared_ptr<Spare>& sp);
// Drops the spare at shutdown, waiting at most `wait` for a refill under way.
boost::asio::awaitable<void> close_spare(std::shared_ptr<Spare> sp, std::chrono::milliseconds wait);

}  // namespace detail

struct SessionPool::Impl {
  Impl(boost::asio::any_io_executor e, PoolSettings s);

  boost::asio::any_io_executor ex;
  PoolSettings settings;
  const base::time::Clock& clock;
  std::filesystem::path mapping_path, meta_path, credentials_root;
  std::optional<std::string> facade_url;
  std::shared_ptr<SessionTokenRegistrar> registrar;
  FacadeConfigWriter facade_writer;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // Declared before the records: their permits point into it.
  base::async::Semaphore admission;
  base::async::AsyncRwLock state_lock;
  std::map<std::string, detail::KeyRecord> records;  // under state_lock
  std::shared_ptr<OrderedFile> mapping_order = std::make_shared<OrderedFile>();
  std::shared_ptr<OrderedFile> meta_order = std::make_shared<OrderedFile>();
  // The credentials locks are taken before the state (see pool.hpp), so they
  // live outside the records, each as long as someone holds it.
  std::mutex cred_mu;
  std::map<std::string, std::weak_ptr<base::async::AsyncMutex>> credential_locks;
  std::shared_ptr<detail::Spare> spare;
  // The agent's last "authentication required" answer to session/new and
  // when it stops standing for every new session (pool clock): until then
  // no agent is started only to ask again.
  std::mutex sign_in_mu;
  std::optional<std::pair<base::time::SteadyTime, SessionStartError>> sign_in_needed;

  std::chrono::milliseconds hung_ms() const;

  // ----- records; the state is held (for writing where they change it) -----
  detail::KeyRecord* find(const std::string& key);
  const detail::KeyRecord* find(const std::string& key) const;
  detail::KeyRecord& record(const std::string& key);
  // Drops the key's gate when it has no session and nobody holds or awaits
  // it, and the record once it holds nothing.
  void settle(const std::string& key);
  std::shared_ptr<base::async::AsyncMutex> get_or_insert_gate(detail::KeyRecord& r);
  void install_facade_token(detail::KeyRecord& r, std::string token);
  void revoke_facade_token(detail::KeyRecord& r);
  SharedConnection remove_if_same_handle(const std::string& key, const SharedConnection& handle);
  static void suspend_entry(detail::KeyRecord& r, const std::string& session_id);
  // Everything of a forgotten session but its gate and facade token.
  static void purge_session_entries(detail::KeyRecord& r);
  detail::Snapshot snapshot_mapping();
  detail::Snapshot snapshot_meta();
  const SharedConnection* connection_of(const std::string& key) const;

  // ----- files (pool_files.cpp) -----
  // Blocking: the two state files, at construction.
  void load_state();
  static boost::asio::awaitable<void> write_snapshot(std::filesystem::path path, std::shared_ptr<OrderedFile> order,
                                                     detail::Snapshot snap);
  boost::asio::awaitable<void> save_mapping(detail::Snapshot s);
  boost::asio::awaitable<void> save_meta(detail::Snapshot s);
  std::shared_ptr<base::async::AsyncMutex> credentials_lock(const std::string& key);
  static boost::asio::awaitable<base::async::AsyncMutex::Guard> lock_credentials(
      std::shared_ptr<base::async::AsyncMutex> m);
  struct CredResult {
    std::optional<std::filesystem::path> dir;
    std::optional<std::string> error;
  };
  // Writes the key's credential files from `meta` on the blocking pool; the
  // caller keeps the key's credentials lock across it.
  boost::asio::awaitable<CredResult> write_credentials(std::string key, std::optional<boost::json::value> meta);
  // A forgotten, reset or hung-evicted key's credential files go (after the
  // state lock is released, under the key's credentials lock).
  boost::asio::awaitable<void> remove_credentials(std::vector<std::string> keys);
  static boost::asio::awaitable<void> refresh_task(std::shared_ptr<Impl> self, std::string key, boost::json::value next,
                                                   boost::json::value prev, std::shared_ptr<base::async::AsyncMutex> lock,
                                                   base::async::AsyncMutex::Guard guard,
                                                   std::shared_ptr<base::async::Oneshot<std::optional<std::string>>> done);
  boost::asio::awaitable<void> refresh_session_credentials(std::shared_ptr<Impl> self, std::string key,
                                                           boost::json::value expected, boost::json::value replacement);

  // ----- the core (pool.cpp) -----
  struct Opened {
    SharedConnection conn;
    std::string session_id;
    std::optional<std::string> token;
    std::string working_dir;
  };
  boost::asio::awaitable<std::optional<std::string>> setup_facade_session(std::string working_dir, std::string url,
                                                                          std::string session_id);
  // The sign-in refusal that still stands, if any; and the record of a new one.
  std::optional<SessionStartError> standing_sign_in_refusal();
  void note_sign_in_refusal(const SessionStartError& failure);
  boost::asio::awaitable<Opened> open_session(std::string key, std::optional<std::string> requested_wd,
                                              std::optional<std::string> saved_id, bool found_connection,
                                              bool restore_only);
  boost::asio::awaitable<base::async::Semaphore::Guard> reserve_admission(std::string key);
  boost::asio::awaitable<std::optional<std::string>> suspend_for_context_change(
      std::string key, std::vector<boost::json::value> servers, std::optional<boost::json::value> meta,
      SharedConnection conn);
  boost::asio::awaitable<bool> get_or_restore(std::string key, std::optional<std::string> wd,
                                              std::vector<boost::json::value> servers,
                                              std::optional<boost::json::value> meta, bool restore_only);
  // get_or_restore under the key's gate; `gate` is the caller's copy, which it
  // drops before settling the key.
  boost::asio::awaitable<bool> open_gated(std::string key, std::optional<std::string> wd,
                                          std::vector<boost::json::value> servers,
                                          std::optional<boost::json::value> meta, bool restore_only,
                                          std::shared_ptr<base::async::AsyncMutex>& gate);
  boost::asio::awaitable<void> settle_after_open(std::string key);
  boost::asio::awaitable<void> cleanup_idle(std::uint64_t ttl_secs);
  boost::asio::awaitable<void> reset_session(std::string key);
  boost::asio::awaitable<void> suspend_session(std::string key);
  boost::asio::awaitable<bool> stop_unresponsive_session(std::string key);
  boost::asio::awaitable<void> cancel_session(std::string key);
  boost::asio::awaitable<void> shutdown();
};

}  // namespace velmar::core::acp
