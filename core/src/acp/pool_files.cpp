// The session pool's files: the session map (thread_map.json) and the
// metadata file (session_meta.json) under the state directory, written as
// numbered snapshots on the blocking pool, and each session's credential
// files under its credentials lock.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/log/log.hpp"
#include "core/src/acp/pool_impl.hpp"
#include "core/src/acp/session_credentials.hpp"

namespace velmar::core::acp {

namespace asio = boost::asio;
namespace log = base::log;
namespace fs = std::filesystem;
using detail::rk;
using detail::Snapshot;
using std::chrono::milliseconds;

namespace {
using detail::kPoolTarget;
// Limits on waits the pool itself makes for short internal locks.
constexpr milliseconds kCredentialsLockWait{30'000};
}  // namespace

// Runs without the state lock because it is called only at construction. No failure here stops the
// start: directory trouble is logged, and a missing state file loads as an empty map.
void SessionPool::Impl::load_state() {
  const auto& dir = settings.state_dir;
  mapping_path = dir / "thread_map.json";
  meta_path = dir / "session_meta.json";
  credentials_root = dir / "credentials";
  struct stat sb {};
  // Any group or other permission bit triggers the warning: mode 0755 masked with 077 leaves 055,
  // while 0700 leaves 0. A failed stat, whatever its cause, goes on to the creation attempt.
  if (::stat(dir.c_str(), &sb) == 0) {
    // Only a warning: the operator may have reasons; chmod-ing a directory
    // someone else set up would be a surprise.
    if ((sb.st_mode & 077) != 0)
      VLOG_WARN(kPoolTarget, "state directory is accessible by other users", log::kv("path", dir.string()),
                log::kv("mode", fmt::format("{:o}", sb.st_mode & 07777)));
  } else {
    try {
      detail::create_dirs_private(dir);
    } catch (const std::exception& e) {
      VLOG_WARN(kPoolTarget, "cannot create the state directory", log::kv("path", dir.string()), log::kv("error", e.what()));
    }
  }
  // Temporaries of writes a killed broker left behind.
  base::fs::remove_stale_temporaries(mapping_path);
  base::fs::remove_stale_temporaries(meta_path);
  // Every key of the saved map starts suspended.
  for (auto& [k, sid] : load_mapping(mapping_path, clock)) {
    auto& r = records[k];
    // Copied here and moved on the next line, as both members need the id: `suspended` is what a
    // restore uses, `mapping` is the entry written back to the file.
    r.suspended = sid;
    r.mapping = std::move(sid);
  }
  // A key found only in the metadata file still gets a record, but one with just a working
  // directory, so `has_session()` stays false for it.
  for (auto& [k, wd] : load_mapping(meta_path, clock)) records[k].working_dir = std::move(wd);
}

// Failures end in the log and never reach the caller, so the records in memory stay ahead of the
// file until a later snapshot is written. Snapshots may reach the blocking pool out of order: if
// number 5 is written before number 4, `order` skips 4.
asio::awaitable<void> SessionPool::Impl::write_snapshot(fs::path path, std::shared_ptr<OrderedFile> order, Snapshot snap) {
  try {
    // The job owns copies of the path and the order object, so it needs nothing from the Impl
    // while it runs on another thread.
    auto job = [path, order, snap = std::move(snap)] {
      try {
        order->write(path, snap.seq, snap.map);
      } catch (const std::exception& e) {
        VLOG_WARN(kPoolTarget, "failed to persist session state", log::kv("path", path.string()), log::kv("error", e.what()));
      }
    };
    co_await base::async::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    // Reached when the job could not be run at all; write errors are already caught inside it,
    // where the path is logged too.
    VLOG_WARN(kPoolTarget, "session state writer failed", log::kv("error", e.what()));
  }
}

asio::awaitable<void> SessionPool::Impl::save_mapping(Snapshot s) {
  co_await write_snapshot(mapping_path, mapping_order, std::move(s));
}

asio::awaitable<void> SessionPool::Impl::save_meta(Snapshot s) {
  co_await write_snapshot(meta_path, meta_order, std::move(s));
}

// ----------------------------------------------------------------- credentials

std::shared_ptr<base::async::AsyncMutex> SessionPool::Impl::credentials_lock(const std::string& key) {
  std::lock_guard lock(cred_mu);
  // Entries whose mutex has no owner left are pruned on each call, which keeps the map from
  // growing with every key ever used.
  if (!credential_locks.empty()) std::erase_if(credential_locks, [](const auto& e) { return e.second.expired(); });
  // Owners let go of a mutex without holding `cred_mu`, so an entry that survived the pruning can
  // still expire before `lock()`. The code then falls through and replaces it.
  if (auto it = credential_locks.find(key); it != credential_locks.end())
    if (auto m = it->second.lock()) return m;
  auto m = std::make_shared<base::async::AsyncMutex>();
  credential_locks[key] = m;
  return m;
}

asio::awaitable<base::async::AsyncMutex::Guard> SessionPool::Impl::lock_credentials(
    std::shared_ptr<base::async::AsyncMutex> m) {
  if (auto g = m->try_lock()) co_return std::move(*g);  // the usual case: no timer
  co_return co_await base::async::with_timeout(m->lock(), kCredentialsLockWait);
}

// Exceptions become `error` in the result, so callers must check that member; nothing is thrown
// for a failed write.
asio::awaitable<SessionPool::Impl::CredResult> SessionPool::Impl::write_credentials(std::string key,
                                                                                   std::optional<json::value> meta) {
  CredResult r;
  try {
    auto job = [root = credentials_root, key, meta = std::move(meta)] {
      return try_write_session_credentials(root, key, meta);
    };
    r.dir = co_await base::async::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  co_return r;
}

// Keys are handled one after another, each in its own try block, so a failure for one is logged
// and the rest still get their turn.
asio::awaitable<void> SessionPool::Impl::remove_credentials(std::vector<std::string> keys) {
  for (auto& key : keys) {
    try {
      auto guard = co_await lock_credentials(credentials_lock(key));
      auto job = [dir = session_credentials_dir(credentials_root, key)] {
        std::error_code ec;
        fs::remove_all(dir, ec);
      };
      co_await base::async::run_blocking(std::move(job));
    } catch (const std::exception& e) {
      VLOG_WARN(kPoolTarget, "could not remove session credentials", log::kv("thread_id", rk(key)), log::kv("error", e.what()));
    }
  }
}

asio::awaitable<void> SessionPool::Impl::refresh_task(std::shared_ptr<Impl> self, std::string key, json::value next,
                                                      json::value prev, std::shared_ptr<base::async::AsyncMutex> lock,
                                                      base::async::AsyncMutex::Guard guard,
                                                      std::shared_ptr<base::async::Oneshot<std::optional<std::string>>> done) {
  std::optional<std::string> error;
  try {
    auto cred = co_await self->write_credentials(key, next);
    error = cred.error;
    if (error) {
      auto w = co_await self->state_lock.write();
      auto* rec = self->find(key);
      // Rolls back only while the record still holds exactly what this refresh stored. If other
      // metadata has replaced it during the write, restoring `prev` would undo that newer change.
      if (rec && rec->session_meta && *rec->session_meta == next) rec->session_meta = prev;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Unlocked before the result is sent, so a caller that retries at once does not wait behind this
  // task. The mutex reference is dropped only after the guard has released it.
  guard.unlock();
  lock.reset();
  done->send(std::move(error));
}

asio::awaitable<void> SessionPool::Impl::refresh_session_credentials(std::shared_ptr<Impl> self, std::string key,
                                                                     json::value expected, json::value replacement) {
  // The credentials lock comes before the state lock, as the pool's lock order demands, and passes
  // to the task so that it covers the file write and any rollback.
  auto cl = credentials_lock(key);
  auto cg = co_await lock_credentials(cl);
  json::value prev, next;
  {
    auto w = co_await state_lock.write();
    auto* rec = find(key);
    if (!rec || !rec->session_meta || !rec->session_meta->is_object()) throw base::Error("No session to refresh");
    auto& obj = rec->session_meta->as_object();
    const auto* cur = obj.if_contains("velmar-ext/credentials");
    // A missing member compares as null, so a caller that expects null can set credentials for a
    // session that has none yet.
    const json::value current = cur ? *cur : json::value(nullptr);
    if (current != expected) throw base::Error("Session credentials changed since this refresh");
    // The whole metadata is copied before and after the edit: `prev` serves the rollback, `next`
    // is both what gets written and what the rollback compares against.
    prev = *rec->session_meta;
    obj["velmar-ext/credentials"] = std::move(replacement);
    next = *rec->session_meta;
  }
  auto done = std::make_shared<base::async::Oneshot<std::optional<std::string>>>();
  // Its own task: the rollback runs to its end even when the caller gives up.
  base::async::spawn(ex, refresh_task(std::move(self), key, std::move(next), std::move(prev), cl, std::move(cg), done),
                     "pool credentials refresh");
  auto r = co_await done->receive();
  if (!r) throw base::Error("credentials refresh task failed");
  if (*r) throw base::Error(**r);
}

asio::awaitable<void> SessionPool::refresh_session_credentials(std::string key, json::value expected_credentials,
                                                               json::value new_credentials) {
  // This local reference keeps the Impl alive while the coroutine is suspended, even if the pool
  // object goes away. It is copied into the call, not moved, because the call is also made through
  // it.
  auto im = impl_;
  co_await im->refresh_session_credentials(im, std::move(key), std::move(expected_credentials), std::move(new_credentials));
}

}  // namespace velmar::core::acp
