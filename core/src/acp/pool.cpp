// The session pool's state and operations. Every map lives in one PoolState
// behind one read-write lock; each key also has a gate (held across an
// agent start and its session request) and a credentials lock. The state is
// held only for short map updates: agent requests, agent starts and file
// writes happen after it is released.
#include "core/src/acp/pool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/rwlock.hpp"
#include "base/async/semaphore.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/time/sleep.hpp"
#include "core/src/acp/redact.hpp"
#include "core/src/acp/session_credentials.hpp"

namespace velmar::core::acp {

namespace asio = boost::asio;
namespace log = base::log;
namespace fs = std::filesystem;
using base::time::SteadyTime;
using std::chrono::milliseconds;

namespace {

constexpr const char* kTarget = "velmar_core::acp::pool";
constexpr const char* kShuttingDown = "pool is shutting down";
// Limits on waits the pool itself makes for short internal locks.
constexpr milliseconds kCredentialsLockWait{30'000};

std::string rk(std::string_view key) { return redact_session_ids(key); }

SessionStartError shutting_down() { return SessionStartError::other(base::Error(kShuttingDown)); }

// Creates the missing components of `p` with mode 0700; existing ones are
// left as they are. Throws base::Error.
void create_dirs_private(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return;
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      throw base::Error(fmt::format("cannot create {}: {}", cur.string(), std::strerror(errno)));
  }
}

std::uint64_t elapsed_ms(const SessionActivity& a, std::uint64_t since) {
  const auto n = a.now();
  return n > since ? n - since : 0;
}

bool candidate_in_flight(const SessionActivity* a) { return a && a->in_flight(); }
bool candidate_relaying(const SessionActivity* a, milliseconds limit) {
  if (!a) return false;
  const auto at = a->agent_relay_at_ms();
  return at != 0 && elapsed_ms(*a, at) < static_cast<std::uint64_t>(limit.count());
}
bool candidate_awaiting_permission(const SessionActivity* a, milliseconds limit) {
  if (!a) return false;
  const auto at = a->agent_permission_wait_since_ms();
  return at != 0 && elapsed_ms(*a, at) < static_cast<std::uint64_t>(limit.count());
}

struct CancelHandle {
  SteeringHandle input;
  std::string session_id;
};

struct Snapshot {
  std::uint64_t seq = 0;
  std::map<std::string, std::string> map;
};

struct PoolState {
  std::map<std::string, SharedConnection> connections;
  std::map<std::string, base::async::Semaphore::Guard> permits;
  std::map<std::string, CancelHandle> cancel_handles;
  std::map<std::string, SteeringHandle> steering;
  std::map<std::string, std::string> facade_tokens;
  std::map<std::string, std::shared_ptr<SessionActivity>> activity;
  std::map<std::string, int> process_groups;
  std::map<std::string, std::string> suspended;
  std::map<std::string, std::string> mapping;
  std::map<std::string, std::shared_ptr<base::async::AsyncMutex>> gates;
  std::map<std::string, SteadyTime> cancel_times;
  std::map<std::string, SteadyTime> stop_times;
  std::map<std::string, std::string> working_dirs;
  std::map<std::string, std::vector<json::value>> mcp_servers;
  std::map<std::string, json::value> session_meta;
};

template <class M>
auto find_or_null(const M& m, const std::string& key) -> const typename M::mapped_type* {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// ----- the spare agent -----

struct Spare {
  asio::any_io_executor ex;
  LaunchSpec launch;
  std::vector<milliseconds> backoff;
  Timeouts timeouts;
  std::shared_ptr<std::atomic<bool>> closed;
  base::async::AsyncMutex slot_mu;
  std::shared_ptr<AcpConnection> slot;  // under slot_mu
};

std::shared_ptr<AcpConnection> spare_take(Spare& sp) {
  auto g = sp.slot_mu.try_lock();
  if (!g) return nullptr;
  auto c = std::move(sp.slot);
  sp.slot.reset();
  if (c && c->alive()) return c;
  return nullptr;  // a dead spare is dropped here, which stops its group
}

asio::awaitable<void> spare_refill_task(std::shared_ptr<Spare> sp) {
  auto g = co_await sp->slot_mu.lock();
  if (sp->closed->load()) co_return;
  if (sp->slot && sp->slot->alive()) co_return;
  try {
    create_dirs_private(sp->launch.cwd);
  } catch (const std::exception&) {
  }
  try {
    auto c = co_await spawn_initialized(sp->ex, sp->launch, sp->backoff, sp->timeouts);
    // No agent may outlive a pool that shut down meanwhile.
    if (sp->closed->load()) co_return;
    sp->slot = std::move(c);
  } catch (const SessionStartError& e) {
    VLOG_WARN(kTarget, "could not start the spare agent", log::kv("error", e.message()));
  } catch (const base::Error& e) {
    VLOG_WARN(kTarget, "could not start the spare agent", log::kv("error", e.message()));
  }
}

void spare_refill(const std::shared_ptr<Spare>& sp) {
  if (sp->closed->load()) return;
  base::async::spawn(sp->ex, spare_refill_task(sp), "pool spare refill");
}

// ----- delayed kills -----

asio::awaitable<void> kill_after_grace(std::optional<int> pgid, std::weak_ptr<PooledConnection> weak, milliseconds delay) {
  if (!pgid || *pgid <= 0) co_return;
  co_await base::time::sleep_for(base::time::real_clock(), delay);
  // Only while the connection still exists, and through its own group
  // handle, which its first stop clears: a reaped group number is never
  // signalled.
  if (auto c = weak.lock()) c->conn->kill_process_group();
}

asio::awaitable<void> force_kill_task(std::optional<SteeringHandle> input, std::optional<std::string> session_id,
                                      std::optional<int> pgid, std::weak_ptr<PooledConnection> weak, PoolTimeouts t) {
  if (input && session_id) {
    try {
      co_await base::async::with_timeout(send_session_cancel(*input, *session_id, t.cancel_write), t.cancel_write);
    } catch (const std::exception&) {
    }
  }
  input.reset();
  co_await kill_after_grace(pgid, std::move(weak), t.force_kill_delay);
}

}  // namespace

// ----------------------------------------------------------------- Impl

struct SessionPool::Impl {
  Impl(asio::any_io_executor e, PoolSettings s)
      : ex(std::move(e)),
        settings(std::move(s)),
        clock(*settings.clock),
        admission(static_cast<std::size_t>(settings.max_sessions)) {}

  asio::any_io_executor ex;
  PoolSettings settings;
  const base::time::Clock& clock;
  fs::path mapping_path, meta_path, credentials_root;
  std::optional<std::string> facade_url;
  std::shared_ptr<acp_mcp::SessionTokenRegistrar> registrar;
  FacadeConfigWriter facade_writer;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // Declared before the state: permits in the state point into it.
  base::async::Semaphore admission;
  base::async::AsyncRwLock state_lock;
  PoolState st;
  std::shared_ptr<OrderedFile> mapping_order = std::make_shared<OrderedFile>();
  std::shared_ptr<OrderedFile> meta_order = std::make_shared<OrderedFile>();
  std::mutex cred_mu;
  std::map<std::string, std::weak_ptr<base::async::AsyncMutex>> credential_locks;
  std::shared_ptr<Spare> spare;

  milliseconds hung_ms() const {
    // Large thresholds would overflow the duration; a century is "never".
    constexpr std::uint64_t kCap = 100ull * 365 * 24 * 3600;
    return milliseconds(static_cast<std::int64_t>(std::min(settings.hung_after_secs, kCap)) * 1000);
  }

  // ----- map helpers; the state is held for writing -----

  std::shared_ptr<base::async::AsyncMutex> get_or_insert_gate(const std::string& key) {
    auto& g = st.gates[key];
    if (!g) g = std::make_shared<base::async::AsyncMutex>();
    return g;
  }
  void install_facade_token(const std::string& key, std::string token) {
    auto& slot = st.facade_tokens[key];
    auto old = std::exchange(slot, std::move(token));
    if (!old.empty() && old != slot && registrar) registrar->revoke(old);
  }
  void revoke_facade_token_for_key(const std::string& key) {
    auto it = st.facade_tokens.find(key);
    if (it == st.facade_tokens.end()) return;
    auto token = std::move(it->second);
    st.facade_tokens.erase(it);
    if (registrar && !token.empty()) registrar->revoke(token);
  }
  SharedConnection remove_if_same_handle(const std::string& key, const SharedConnection& handle) {
    auto it = st.connections.find(key);
    if (it == st.connections.end() || it->second.get() != handle.get()) return nullptr;
    auto out = std::move(it->second);
    st.connections.erase(it);
    return out;
  }
  void drop_live_entries(const std::string& key) {
    st.cancel_handles.erase(key);
    st.steering.erase(key);
    st.activity.erase(key);
    st.process_groups.erase(key);
  }
  void suspend_entry(const std::string& key, const std::string& session_id) {
    drop_live_entries(key);
    st.mapping[key] = session_id;
    st.suspended[key] = session_id;
  }
  void purge_session_entries(const std::string& key) {
    st.permits.erase(key);
    drop_live_entries(key);
    st.suspended.erase(key);
    st.mapping.erase(key);
    st.cancel_times.erase(key);
    st.stop_times.erase(key);
    st.working_dirs.erase(key);
    st.mcp_servers.erase(key);
    st.session_meta.erase(key);
  }
  Snapshot snapshot_mapping() { return Snapshot{mapping_order->next(), st.mapping}; }
  Snapshot snapshot_meta() { return Snapshot{meta_order->next(), st.working_dirs}; }

  // ----- files -----

  static asio::awaitable<void> write_snapshot(fs::path path, std::shared_ptr<OrderedFile> order, Snapshot snap) {
    try {
      auto job = [path, order, snap = std::move(snap)] {
        try {
          order->write(path, snap.seq, snap.map);
        } catch (const std::exception& e) {
          VLOG_WARN(kTarget, "failed to persist session state", log::kv("path", path.string()), log::kv("error", e.what()));
        }
      };
      co_await base::async::run_blocking(std::move(job));
    } catch (const std::exception& e) {
      VLOG_WARN(kTarget, "session state writer failed", log::kv("error", e.what()));
    }
  }
  asio::awaitable<void> save_mapping(Snapshot s) { co_await write_snapshot(mapping_path, mapping_order, std::move(s)); }
  asio::awaitable<void> save_meta(Snapshot s) { co_await write_snapshot(meta_path, meta_order, std::move(s)); }

  std::shared_ptr<base::async::AsyncMutex> credentials_lock(const std::string& key) {
    std::lock_guard lock(cred_mu);
    if (!credential_locks.empty())
      std::erase_if(credential_locks, [](const auto& e) { return e.second.expired(); });
    if (auto it = credential_locks.find(key); it != credential_locks.end())
      if (auto m = it->second.lock()) return m;
    auto m = std::make_shared<base::async::AsyncMutex>();
    credential_locks[key] = m;
    return m;
  }
  static asio::awaitable<base::async::AsyncMutex::Guard> lock_credentials(std::shared_ptr<base::async::AsyncMutex> m) {
    if (auto g = m->try_lock()) co_return std::move(*g);  // the usual case: no timer
    co_return co_await base::async::with_timeout(m->lock(), kCredentialsLockWait);
  }

  struct CredResult {
    std::optional<fs::path> dir;
    std::optional<std::string> error;
  };
  // Writes the key's credential files from `meta` on the blocking pool; the
  // caller keeps the key's credentials lock across it.
  asio::awaitable<CredResult> write_credentials(std::string key, std::optional<json::value> meta) {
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

  // A forgotten, reset or hung-evicted key's credential files go (after the
  // state lock is released, under the key's credentials lock).
  asio::awaitable<void> remove_credentials(std::vector<std::string> keys) {
    for (auto& key : keys) {
      try {
        auto guard = co_await lock_credentials(credentials_lock(key));
        auto job = [dir = session_credentials_dir(credentials_root, key)] {
          std::error_code ec;
          fs::remove_all(dir, ec);
        };
        co_await base::async::run_blocking(std::move(job));
      } catch (const std::exception& e) {
        VLOG_WARN(kTarget, "could not remove session credentials", log::kv("thread_id", rk(key)), log::kv("error", e.what()));
      }
    }
  }

  // ----- opening -----

  struct Opened {
    SharedConnection conn;
    std::string session_id;
    std::optional<std::string> token;
    std::string working_dir;
  };

  asio::awaitable<std::optional<std::string>> setup_facade_session(std::string working_dir, std::string url,
                                                                   std::string session_id) {
    bool ok = true;
    try {
      fs::path where(working_dir);
      co_await facade_writer(std::move(where), url);
    } catch (const std::exception& e) {
      ok = false;
      VLOG_ERROR(kTarget,
                 "facade mcp config write failed — starting this session WITHOUT browser capabilities and not minting a "
                 "session token that could never be presented",
                 log::kv("workdir", working_dir), log::kv("error", e.what()));
    }
    if (!ok) co_return std::nullopt;
    co_return registrar->mint(session_id);
  }

  asio::awaitable<Opened> open_session(std::string key, std::optional<std::string> requested_wd,
                                       std::optional<std::string> saved_id, bool found_connection, bool restore_only) {
    std::optional<std::string> recorded_wd;
    std::vector<json::value> servers;
    {
      auto r = co_await state_lock.read();
      if (auto* w = find_or_null(st.working_dirs, key)) recorded_wd = *w;
      if (auto* m = find_or_null(st.mcp_servers, key)) servers = *m;
    }
    Opened out;
    out.working_dir = recorded_wd ? *recorded_wd : requested_wd ? *requested_wd : settings.agent.working_dir;

    std::optional<FacadeTokenGuard> guard;
    if (key.starts_with("acp:") && registrar && facade_url && facade_writer) {
      out.token = co_await setup_facade_session(out.working_dir, *facade_url, key.substr(4));
      if (out.token) {
        VLOG_INFO(kTarget, "session token minted for facade browser capabilities", log::kv("thread_id", rk(key)));
        // The token is refused again once the connection that carries it goes.
        guard.emplace([reg = registrar, token = *out.token] { reg->revoke(token); });
      }
    }

    auto env = settings.agent.env;
    std::optional<json::value> meta;
    {
      auto cl = credentials_lock(key);
      auto cg = co_await lock_credentials(cl);
      {
        auto r = co_await state_lock.read();
        if (auto* m = find_or_null(st.session_meta, key)) meta = *m;
      }
      auto cred = co_await write_credentials(key, meta);
      if (cred.error) VLOG_WARN(kTarget, "could not write session credentials", log::kv("error", *cred.error));
      if (cred.dir) env["VELMAR_CREDENTIALS_DIR"] = lossy_utf8(cred.dir->string());
    }
    if (out.token) env["VELMAR_SESSION_TOKEN"] = *out.token;

    try {
      auto job = [wd = out.working_dir] { create_dirs_private(wd); };
      co_await base::async::run_blocking(std::move(job));
    } catch (const std::exception&) {
    }

    std::shared_ptr<AcpConnection> conn;
    std::optional<json::value> meta_sent = meta;
    if (spare) {
      conn = spare_take(*spare);
      spare_refill(spare);
      if (conn) meta_sent = with_spawn_env(meta, env, settings.agent.env);
    }
    if (!conn) {
      LaunchSpec launch{settings.agent.command, settings.agent.args, out.working_dir, env, settings.agent.inherit_env};
      if (settings.start_agent)
        conn = co_await settings.start_agent(std::move(launch));
      else
        conn = co_await spawn_initialized(ex, launch, settings.timeouts.backoff, settings.timeouts.connection);
    }

    bool opened = false;
    if (saved_id && conn->load_session()) {
      std::optional<base::Error> failure;
      try {
        co_await conn->session_load(*saved_id, out.working_dir, servers, meta_sent);
        opened = true;
        VLOG_INFO(kTarget, "session resumed via session/load", log::kv("thread_id", rk(key)),
                  log::kv("session_id", rk(*saved_id)));
      } catch (const base::Error& e) {
        failure = e;
      }
      if (failure) {
        if (restore_only) {
          std::vector<std::string> causes{failure->message()};
          for (const auto& c : failure->causes()) causes.push_back(c);
          throw SessionStartError::other(base::Error("Could not restore the saved native session", std::move(causes)));
        }
        VLOG_WARN(kTarget, "session/load failed, creating new session", log::kv("thread_id", rk(key)),
                  log::kv("session_id", rk(*saved_id)), log::kv("error", failure->message()));
      }
    } else if (saved_id && restore_only) {
      throw SessionStartError::other(base::Error("Agent does not support restoring the saved session"));
    }
    if (!opened) {
      std::optional<SessionStartError> failure;
      try {
        co_await conn->session_new(out.working_dir, servers, meta_sent);
      } catch (const AcpRequestError& e) {
        failure = SessionStartError::request(e);
      } catch (const base::Error& e) {
        failure = SessionStartError::other(e);
      }
      if (failure) throw *failure;
      if (found_connection || saved_id) conn->session_expired = true;
    }

    for (const auto& [id, value] : settings.default_config_options) {
      try {
        co_await conn->set_config_option(id, value);
      } catch (const std::exception& e) {
        VLOG_WARN(kTarget, "failed to set default config option", log::kv("config_id", id), log::kv("value", value),
                  log::kv("error", e.what()));
      }
    }

    out.session_id = conn->session_id().value_or("");
    conn->set_facade_token_guard(std::move(guard));
    out.conn = std::make_shared<PooledConnection>(std::move(conn));
    co_return out;
  }

  // ----- admission -----

  asio::awaitable<base::async::Semaphore::Guard> reserve_admission(std::string key) {
    if (closed->load()) throw shutting_down();
    struct Tuple {
      std::string key;
      SharedConnection conn;
      std::shared_ptr<SessionActivity> act;
    };
    std::vector<Tuple> scan;
    {
      auto r = co_await state_lock.read();
      scan.reserve(st.connections.size());
      for (const auto& [k, c] : st.connections) {
        auto* a = find_or_null(st.activity, k);
        scan.push_back(Tuple{k, c, a ? *a : nullptr});
      }
    }
    struct Candidate {
      std::string key;
      SharedConnection conn;
      std::chrono::steady_clock::time_point last_used;
      std::optional<std::string> session_id;
    };
    std::optional<Candidate> cand;
    std::uint64_t skipped = 0;
    const auto relay = settings.timeouts.relay_guard;
    const auto hung = hung_ms();
    for (auto& t : scan) {
      if (t.key == key) continue;
      if (candidate_relaying(t.act.get(), relay) || candidate_awaiting_permission(t.act.get(), hung) ||
          candidate_in_flight(t.act.get())) {
        ++skipped;
        continue;
      }
      auto g = t.conn->lock.try_lock();
      if (!g) {
        ++skipped;
        continue;
      }
      auto used = t.conn->conn->last_used();
      auto sid = t.conn->conn->session_id();
      g->unlock();
      if (!cand || used < cand->last_used) cand = Candidate{t.key, t.conn, used, sid};
    }
    scan.clear();

    std::optional<base::async::Semaphore::Guard> result;
    std::optional<Snapshot> snap;
    SharedConnection evicted;
    std::optional<std::string> forgotten;
    {
      auto w = co_await state_lock.write();
      if (closed->load()) throw shutting_down();
      if (auto it = st.permits.find(key); it != st.permits.end()) {
        result = std::move(it->second);
        st.permits.erase(it);
      } else if (auto p = admission.try_acquire()) {
        result = std::move(*p);
      } else {
        if (cand) {
          auto g = cand->conn->lock.try_lock();
          if (!g) {
            VLOG_WARN(kTarget, "pool full but the idle eviction candidate became busy",
                      log::kv("max_sessions", settings.max_sessions));
          } else {
            const SessionActivity* a = nullptr;
            if (auto* p = find_or_null(st.activity, cand->key)) a = p->get();
            if (!(candidate_in_flight(a) || candidate_relaying(a, relay) || candidate_awaiting_permission(a, hung))) {
              evicted = remove_if_same_handle(cand->key, cand->conn);
              if (evicted) {
                st.permits.erase(cand->key);
                drop_live_entries(cand->key);
                revoke_facade_token_for_key(cand->key);
                VLOG_INFO(kTarget, "pool full, suspending oldest idle session before replacement spawn",
                          log::kv("evicted", rk(cand->key)));
                if (cand->session_id && !cand->session_id->empty()) {
                  st.mapping[cand->key] = *cand->session_id;
                  st.suspended[cand->key] = *cand->session_id;
                } else {
                  st.mapping.erase(cand->key);
                  forgotten = cand->key;
                }
                snap = snapshot_mapping();
              } else {
                VLOG_WARN(kTarget, "pool full but eviction candidate changed before removal",
                          log::kv("evicted", rk(cand->key)));
              }
            }
            g->unlock();
          }
        } else if (skipped > 0) {
          VLOG_WARN(kTarget, "pool full but all other sessions were busy during eviction scan",
                    log::kv("max_sessions", settings.max_sessions), log::kv("skipped_locked_candidates", skipped));
        }
        if (auto p = admission.try_acquire()) result = std::move(*p);
      }
    }
    cand.reset();
    evicted.reset();  // the last holder: the agent stops
    if (snap) co_await save_mapping(std::move(*snap));
    if (forgotten) {
      std::vector<std::string> keys{*forgotten};
      co_await remove_credentials(std::move(keys));
    }
    if (!result) throw SessionStartError::pool_exhausted(settings.max_sessions);
    co_return std::move(*result);
  }

  // ----- context change -----

  asio::awaitable<std::optional<std::string>> suspend_for_context_change(std::string key, std::vector<json::value> servers,
                                                                         std::optional<json::value> meta,
                                                                         SharedConnection conn) {
    SharedConnection removed;
    std::optional<Snapshot> snap;
    std::string sid;
    {
      auto w = co_await state_lock.write();
      auto g = conn->lock.try_lock();
      if (!g) co_return std::nullopt;
      auto& c = *conn->conn;
      if (!c.session_id() || c.session_id()->empty() || !c.load_session()) co_return std::nullopt;
      if (!mcp_declaration_changed(c.mcp_servers(), servers) && !env_changed(c.stable_env(), meta)) co_return std::nullopt;
      sid = *c.session_id();
      g->unlock();
      const SessionActivity* a = nullptr;
      if (auto* p = find_or_null(st.activity, key)) a = p->get();
      if (candidate_in_flight(a) || candidate_relaying(a, settings.timeouts.relay_guard) ||
          candidate_awaiting_permission(a, hung_ms()))
        co_return std::nullopt;
      removed = remove_if_same_handle(key, conn);
      if (!removed) co_return std::nullopt;
      VLOG_INFO(kTarget, "MCP servers or env changed, respawning idle session", log::kv("thread_id", rk(key)));
      suspend_entry(key, sid);
      snap = snapshot_mapping();
    }
    co_await save_mapping(std::move(*snap));
    co_return sid;
  }

  // ----- get or restore -----

  asio::awaitable<bool> get_or_restore(std::string key, std::optional<std::string> wd, std::vector<json::value> servers,
                                       std::optional<json::value> meta, bool restore_only) {
    if (closed->load()) throw shutting_down();
    meta = strip_reserved_meta(std::move(meta));
    std::optional<std::string> requested = wd ? wd : meta_working_dir(meta);
    if (requested) {
      auto safe = sanitize_working_dir(*requested);
      if (!safe)
        VLOG_WARN(kTarget, "requested working directory refused, using the recorded or configured one",
                  log::kv("thread_id", rk(key)));
      requested = std::move(safe);
    }

    auto cl = credentials_lock(key);
    auto cg = co_await lock_credentials(cl);
    std::shared_ptr<base::async::AsyncMutex> gate;
    {
      auto w = co_await state_lock.write();
      if (restore_only && !st.mapping.contains(key) && !st.connections.contains(key))
        throw SessionStartError::other(base::Error("No saved native session to restore"));
      if (!restore_only) {
        if (!servers.empty()) {
          auto* cur = find_or_null(st.mcp_servers, key);
          if (!cur || *cur != servers) st.mcp_servers[key] = servers;
        }
        if (meta) {
          auto* cur = find_or_null(st.session_meta, key);
          if (!cur || *cur != *meta) st.session_meta[key] = *meta;
        }
      }
      gate = get_or_insert_gate(key);
    }
    // Without metadata the writer touches nothing: skip the blocking-pool hop.
    if (meta) {
      auto cred = co_await write_credentials(key, meta);
      if (cred.error) VLOG_WARN(kTarget, "could not write session credentials", log::kv("error", *cred.error));
    }
    cg.unlock();

    auto gg = co_await gate->lock();
    SharedConnection conn;
    std::optional<std::string> saved;
    {
      auto r = co_await state_lock.read();
      if (auto* c = find_or_null(st.connections, key)) conn = *c;
      if (auto* s = find_or_null(st.suspended, key)) saved = *s;
    }
    const bool found_connection = conn != nullptr;
    const bool had_saved = saved.has_value();
    if (conn) {
      auto g = conn->lock.try_lock();
      if (!g) co_return false;  // a turn runs on it: live
      if (conn->conn->alive()) {
        g->unlock();
        if (restore_only) co_return false;
        auto sid = co_await suspend_for_context_change(key, servers, meta, conn);
        if (!sid) co_return false;
        saved = std::move(sid);
      } else {
        if (!saved && conn->conn->session_id() && !conn->conn->session_id()->empty()) saved = conn->conn->session_id();
        g->unlock();
      }
      // The old agent must not keep running beside the new one.
      conn.reset();
    }

    if (restore_only) {
      auto cg2 = co_await lock_credentials(cl);
      if (!saved) throw SessionStartError::other(base::Error("No saved native session to restore"));
      auto w = co_await state_lock.write();
      st.mcp_servers[key] = servers;
      if (meta) st.session_meta[key] = *meta;
    }

    auto permit = co_await reserve_admission(key);
    auto opened = co_await open_session(key, requested, saved, found_connection, restore_only);

    Snapshot map_snap;
    std::optional<Snapshot> meta_snap;
    SharedConnection replaced;
    bool lost_race = false;
    {
      auto w = co_await state_lock.write();
      if (closed->load()) {
        w.unlock();
        opened.conn.reset();
        throw shutting_down();
      }
      if (auto it = st.connections.find(key); it != st.connections.end()) {
        auto g = it->second->lock.try_lock();
        if (!g || it->second->conn->alive()) {
          lost_race = true;
        } else {
          VLOG_WARN(kTarget, "stale connection, rebuilding", log::kv("thread_id", rk(key)));
          g->unlock();
          replaced = std::move(it->second);
          st.connections.erase(it);
          drop_live_entries(key);
        }
      }
      if (!lost_race) {
        auto& c = *opened.conn->conn;
        if (!opened.session_id.empty())
          st.mapping[key] = opened.session_id;
        else
          st.mapping.erase(key);
        st.suspended.erase(key);
        st.permits.insert_or_assign(key, std::move(permit));
        st.connections[key] = opened.conn;
        if (auto h = c.steering_handle()) st.steering.insert_or_assign(key, std::move(*h));
        st.activity[key] = c.activity();
        if (auto p = c.pgid()) st.process_groups[key] = *p;
        if (!opened.session_id.empty())
          st.cancel_handles.insert_or_assign(key, CancelHandle{c.input_handle(), opened.session_id});
        if (opened.token) install_facade_token(key, *opened.token);
        map_snap = snapshot_mapping();
        if (requested) {
          if (!st.working_dirs.contains(key)) st.working_dirs[key] = opened.working_dir;
          meta_snap = snapshot_meta();
        }
      }
    }
    replaced.reset();
    if (lost_race) co_return false;  // the installed session wins; ours and its permit go
    co_await save_mapping(std::move(map_snap));
    if (meta_snap) co_await save_meta(std::move(*meta_snap));
    co_return !found_connection && !had_saved;
  }

  // ----- cleanup -----

  asio::awaitable<void> cleanup_idle(std::uint64_t ttl_secs) {
    const auto now = clock.now_steady();
    // A time-to-live beyond what the clock can go back means nothing is idle
    // long enough.
    SteadyTime cutoff = SteadyTime::min();
    {
      const __int128 at = static_cast<__int128>(now.time_since_epoch().count()) -
                          static_cast<__int128>(ttl_secs) * 1'000'000'000;
      if (at > static_cast<__int128>(SteadyTime::min().time_since_epoch().count()))
        cutoff = SteadyTime(SteadyTime::duration(static_cast<SteadyTime::rep>(at)));
    }
    // One record per connection, copied under the read lock; cancel handles
    // are looked up only for the rare forced eviction.
    struct Entry {
      std::string key;
      SharedConnection conn;
      std::shared_ptr<SessionActivity> act;
      std::optional<SteadyTime> stop;
      std::optional<int> pgid;
    };
    std::vector<Entry> list;
    {
      auto r = co_await state_lock.read();
      list.reserve(st.connections.size());
      // The maps share one key order: walk them side by side instead of
      // searching each (the sweep of a large pool stays linear).
      auto ai = st.activity.begin();
      auto ti = st.stop_times.begin();
      auto pi = st.process_groups.begin();
      for (const auto& [k, c] : st.connections) {
        Entry e{k, c, nullptr, std::nullopt, std::nullopt};
        while (ai != st.activity.end() && ai->first < k) ++ai;
        if (ai != st.activity.end() && ai->first == k) e.act = ai->second;
        while (ti != st.stop_times.end() && ti->first < k) ++ti;
        if (ti != st.stop_times.end() && ti->first == k) e.stop = ti->second;
        while (pi != st.process_groups.end() && pi->first < k) ++pi;
        if (pi != st.process_groups.end() && pi->first == k) e.pgid = pi->second;
        list.push_back(std::move(e));
      }
    }
    struct IdleVictim {
      std::string key;
      SharedConnection conn;
      std::optional<std::string> session_id;
    };
    std::vector<IdleVictim> idle;
    std::vector<std::pair<std::string, SharedConnection>> hung;
    const auto hung_limit = hung_ms();
    for (auto& e : list) {
      const auto& key = e.key;
      const auto& conn = e.conn;
      SessionActivity* a = e.act.get();
      if (auto g = conn->lock.try_lock()) {
        if (a && a->in_flight()) {
          a->set_in_flight(false);
          a->touch();
        }
        // Protection matters only for a live session past its time-to-live.
        bool victim = true;
        if (conn->conn->alive())
          victim = conn->conn->last_used() < cutoff && !candidate_relaying(a, settings.timeouts.relay_guard) &&
                   !candidate_awaiting_permission(a, hung_limit);
        if (victim) {
          auto sid = conn->conn->session_id();
          if (sid && sid->empty()) sid.reset();
          idle.push_back(IdleVictim{key, conn, sid});
        }
        g->unlock();
        continue;
      }
      if (!a) continue;
      const auto age = a->age();
      const auto ppw = a->prompt_permission_wait_age();
      const bool is_hung = a->in_flight() && age > hung_limit && (!ppw || *ppw > hung_limit);
      bool force;
      if (a->in_flight())
        force = is_hung || stop_ignored(e.stop, now, age, settings.timeouts.stop_grace);
      else
        force = is_hung;
      if (!force) continue;
      std::optional<SteeringHandle> input;
      std::optional<std::string> sid;
      {
        auto r = co_await state_lock.read();
        // Only the handle of this very connection: a newer agent of the key
        // must not get the old session's cancel.
        auto* c = find_or_null(st.connections, key);
        if (auto* h = find_or_null(st.cancel_handles, key); h && c && c->get() == conn.get()) {
          input = h->input;
          sid = h->session_id;
        }
      }
      VLOG_WARN(kTarget, "force-evicting hung session", log::kv("thread_id", rk(key)),
                log::kv("session_id", sid ? rk(*sid) : std::string()),
                log::kv("age_secs", std::chrono::duration_cast<std::chrono::seconds>(age).count()),
                log::kv("threshold_secs", settings.hung_after_secs), log::kv("reason", is_hung ? "hung" : "stop ignored"));
      base::async::spawn(ex, force_kill_task(std::move(input), std::move(sid), e.pgid, conn, settings.timeouts),
                         "pool force kill");
      hung.emplace_back(key, conn);
    }
    list.clear();
    if (idle.empty() && hung.empty()) co_return;

    std::vector<std::string> forgotten;
    Snapshot map_snap, meta_snap;
    std::vector<SharedConnection> removed;
    {
      auto w = co_await state_lock.write();
      for (auto& v : idle) {
        auto r = remove_if_same_handle(v.key, v.conn);
        if (!r) continue;
        removed.push_back(std::move(r));
        VLOG_INFO(kTarget, "cleaning up idle session", log::kv("thread_id", rk(v.key)));
        st.permits.erase(v.key);
        drop_live_entries(v.key);
        revoke_facade_token_for_key(v.key);
        if (!v.session_id) {
          st.mapping.erase(v.key);
          st.working_dirs.erase(v.key);
          forgotten.push_back(v.key);
        } else {
          st.mapping[v.key] = *v.session_id;
          st.suspended[v.key] = *v.session_id;
        }
      }
      for (auto& [key, conn] : hung) {
        auto r = remove_if_same_handle(key, conn);
        if (r) {
          removed.push_back(std::move(r));
          purge_session_entries(key);
          revoke_facade_token_for_key(key);
          forgotten.push_back(key);
        } else {
          VLOG_WARN(kTarget, "hung session was replaced before eviction; maps untouched", log::kv("thread_id", rk(key)));
        }
      }
      map_snap = snapshot_mapping();
      meta_snap = snapshot_meta();
    }
    idle.clear();
    hung.clear();
    removed.clear();  // last holders stop their agents
    co_await save_mapping(std::move(map_snap));
    co_await save_meta(std::move(meta_snap));
    if (!forgotten.empty()) co_await remove_credentials(std::move(forgotten));
  }

  // ----- reset, suspend, cancel -----

  asio::awaitable<void> reset_session(std::string key) {
    std::optional<CancelHandle> handle;
    {
      auto r = co_await state_lock.read();
      if (auto* h = find_or_null(st.cancel_handles, key)) handle = *h;
    }
    if (handle) {
      VLOG_INFO(kTarget, "reset: sending session/cancel", log::kv("session_id", rk(handle->session_id)));
      try {
        co_await send_session_cancel(handle->input, handle->session_id, settings.timeouts.stdin_write);
      } catch (const std::exception& e) {
        VLOG_DEBUG(kTarget, "reset: session/cancel not written", log::kv("error", e.what()));
      }
      handle.reset();
    }
    SharedConnection removed;
    std::optional<int> pgid;
    Snapshot map_snap, meta_snap;
    {
      auto w = co_await state_lock.write();
      if (auto it = st.connections.find(key); it != st.connections.end()) {
        removed = std::move(it->second);
        st.connections.erase(it);
        if (auto* p = find_or_null(st.process_groups, key)) pgid = *p;
      }
      purge_session_entries(key);
      revoke_facade_token_for_key(key);
      map_snap = snapshot_mapping();
      meta_snap = snapshot_meta();
    }
    const bool had = removed != nullptr;
    if (removed) {
      std::weak_ptr<PooledConnection> weak = removed;
      removed.reset();  // without a turn holding it, its stop runs now
      base::async::spawn(ex, kill_after_grace(pgid, std::move(weak), settings.timeouts.force_kill_delay),
                         "pool reset kill");
    }
    co_await save_mapping(std::move(map_snap));
    co_await save_meta(std::move(meta_snap));
    {
      std::vector<std::string> keys{key};
      co_await remove_credentials(std::move(keys));
    }
    if (!had) throw base::Error(fmt::format("no session for thread {}", rk(key)));
    VLOG_INFO(kTarget, "session reset", log::kv("thread_id", rk(key)));
  }

  asio::awaitable<void> suspend_session(std::string key) {
    SharedConnection removed;
    std::optional<Snapshot> snap;
    {
      auto w = co_await state_lock.write();
      auto it = st.connections.find(key);
      if (it == st.connections.end()) co_return;
      removed = std::move(it->second);
      st.connections.erase(it);
      auto g = removed->lock.try_lock();
      std::optional<std::string> sid;
      if (g) {
        sid = removed->conn->session_id();
        g->unlock();
      }
      if (!g || !sid || sid->empty()) {
        w.unlock();
        co_return;  // a turn keeps it; the stop runs when the turn lets go
      }
      VLOG_INFO(kTarget, "agent lost its session, restoring it", log::kv("thread_id", rk(key)));
      suspend_entry(key, *sid);
      snap = snapshot_mapping();
    }
    co_await save_mapping(std::move(*snap));
    removed.reset();
  }

  asio::awaitable<void> cancel_session(std::string key) {
    std::optional<CancelHandle> handle;
    {
      auto w = co_await state_lock.write();
      const auto now = clock.now_steady();
      st.cancel_times[key] = now;
      if (auto* ap = find_or_null(st.activity, key)) {
        auto& a = **ap;
        const auto age = a.age();
        SteadyTime last = now;
        const auto age_ticks = std::chrono::duration_cast<SteadyTime::duration>(age).count();
        if (now.time_since_epoch().count() > std::numeric_limits<SteadyTime::rep>::min() + age_ticks) last = now - age;
        auto it = st.stop_times.find(key);
        if (it == st.stop_times.end() || it->second < last) st.stop_times[key] = now;
        if (a.in_flight()) {
          a.state().operation("cancelling");
        } else {
          auto snap = a.state().snapshot();
          const auto* s = snap.is_object() ? snap.as_object().if_contains("state") : nullptr;
          if (s && s->is_string() && s->as_string() == "active") a.state().operation("cancelling");
        }
      }
      if (auto* h = find_or_null(st.cancel_handles, key)) handle = *h;
    }
    if (!handle) throw base::Error(fmt::format("no session for thread {}", rk(key)));
    VLOG_INFO(kTarget, "sending session/cancel", log::kv("session_id", rk(handle->session_id)));
    co_await send_session_cancel(handle->input, handle->session_id, settings.timeouts.stdin_write);
  }

  // ----- shutdown -----

  asio::awaitable<void> shutdown() {
    // From here on no agent starts (opens already past admission stop at
    // their install step), so no agent outlives the exit.
    closed->store(true);
    if (spare) {
      try {
        auto g = co_await base::async::with_timeout(spare->slot_mu.lock(), settings.timeouts.shutdown_wait);
        auto c = std::move(spare->slot);
        spare->slot.reset();
        c.reset();
      } catch (const std::exception&) {
        VLOG_WARN(kTarget, "spare agent slot busy at shutdown");
      }
    }
    std::vector<std::pair<std::string, SharedConnection>> list;
    std::map<std::string, std::string> ids;
    {
      auto r = co_await state_lock.read();
      list.assign(st.connections.begin(), st.connections.end());
      for (const auto& [k, c] : st.connections) {
        if (auto* h = find_or_null(st.cancel_handles, k))
          ids[k] = h->session_id;
        else if (auto* m = find_or_null(st.mapping, k))
          ids[k] = *m;
      }
    }
    // Busy connections get one shared deadline; a turn may otherwise last
    // half an hour and the map would never be written.
    const auto deadline = std::chrono::steady_clock::now() + settings.timeouts.shutdown_wait;
    std::vector<SharedConnection> held;
    for (auto& [key, conn] : list) {
      std::optional<base::async::AsyncMutex::Guard> g = conn->lock.try_lock();
      if (!g) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left > std::chrono::steady_clock::duration::zero()) {
          try {
            g = co_await base::async::with_timeout(conn->lock.lock(), left);
          } catch (const std::exception&) {
          }
        }
      }
      if (g) {
        if (auto sid = conn->conn->session_id(); sid && !sid->empty()) ids[key] = *sid;
        g->unlock();
      } else {
        held.push_back(conn);
      }
    }
    list.clear();
    Snapshot snap;
    {
      auto w = co_await state_lock.write();
      for (const auto& [k, sid] : ids) {
        if (sid.empty()) continue;
        st.mapping[k] = sid;
        st.suspended[k] = sid;
      }
      snap = snapshot_mapping();
    }
    co_await save_mapping(std::move(snap));
    std::size_t count = 0;
    std::map<std::string, SharedConnection> dropped;
    {
      auto w = co_await state_lock.write();
      count = st.connections.size();
      dropped.swap(st.connections);
      st.permits.clear();
      st.cancel_handles.clear();
      st.steering.clear();
      st.activity.clear();
      st.process_groups.clear();
    }
    for (auto& c : held) c->conn->kill_process_group();
    held.clear();
    dropped.clear();
    VLOG_INFO(kTarget, "pool shutdown complete", log::kv("count", count));
  }

  // ----- credentials refresh -----

  static asio::awaitable<void> refresh_task(std::shared_ptr<Impl> self, std::string key, json::value next, json::value prev,
                                            std::shared_ptr<base::async::AsyncMutex> lock,
                                            base::async::AsyncMutex::Guard guard,
                                            std::shared_ptr<base::async::Oneshot<std::optional<std::string>>> done) {
    std::optional<std::string> error;
    try {
      auto cred = co_await self->write_credentials(key, next);
      error = cred.error;
      if (error) {
        auto w = co_await self->state_lock.write();
        auto it = self->st.session_meta.find(key);
        if (it != self->st.session_meta.end() && it->second == next) it->second = prev;
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    guard.unlock();
    lock.reset();
    done->send(std::move(error));
  }

  asio::awaitable<void> refresh_session_credentials(std::shared_ptr<Impl> self, std::string key, json::value expected,
                                                    json::value replacement) {
    auto cl = credentials_lock(key);
    auto cg = co_await lock_credentials(cl);
    json::value prev, next;
    {
      auto w = co_await state_lock.write();
      auto it = st.session_meta.find(key);
      if (it == st.session_meta.end() || !it->second.is_object()) throw base::Error("No session to refresh");
      auto& obj = it->second.as_object();
      const auto* cur = obj.if_contains("velmar-ext/credentials");
      const json::value current = cur ? *cur : json::value(nullptr);
      if (current != expected) throw base::Error("Session credentials changed since this refresh");
      prev = it->second;
      obj["velmar-ext/credentials"] = std::move(replacement);
      next = it->second;
    }
    auto done = std::make_shared<base::async::Oneshot<std::optional<std::string>>>();
    // Its own task: the rollback runs to its end even when the caller gives up.
    base::async::spawn(ex, refresh_task(std::move(self), key, std::move(next), std::move(prev), cl, std::move(cg), done),
                       "pool credentials refresh");
    auto r = co_await done->receive();
    if (!r) throw base::Error("credentials refresh task failed");
    if (*r) throw base::Error(**r);
  }
};

// ----------------------------------------------------------------- SessionPool

SessionPool::SessionPool(asio::any_io_executor ex, PoolSettings settings)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(settings))) {
  auto& im = *impl_;
  const auto& dir = im.settings.state_dir;
  im.mapping_path = dir / "thread_map.json";
  im.meta_path = dir / "session_meta.json";
  im.credentials_root = dir / "credentials";
  std::error_code ec;
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) == 0) {
    // Only a warning: the operator may have reasons; chmod-ing a directory
    // someone else set up would be a surprise.
    if ((sb.st_mode & 077) != 0)
      VLOG_WARN(kTarget, "state directory is accessible by other users", log::kv("path", dir.string()),
                log::kv("mode", fmt::format("{:o}", sb.st_mode & 07777)));
  } else {
    try {
      create_dirs_private(dir);
    } catch (const std::exception& e) {
      VLOG_WARN(kTarget, "cannot create the state directory", log::kv("path", dir.string()), log::kv("error", e.what()));
    }
  }
  auto saved = load_mapping(im.mapping_path, im.clock);
  im.st.suspended = saved;
  im.st.mapping = std::move(saved);
  im.st.working_dirs = load_mapping(im.meta_path, im.clock);
}

SessionPool::~SessionPool() = default;

SessionPool& SessionPool::with_prewarm(bool prewarm) {
  if (!prewarm) return *this;
  auto& im = *impl_;
  auto sp = std::make_shared<Spare>();
  sp->ex = im.ex;
  sp->launch = LaunchSpec{im.settings.agent.command, im.settings.agent.args, im.settings.agent.working_dir,
                          im.settings.agent.env, im.settings.agent.inherit_env};
  sp->launch.env["TARKEL_PREWARM"] = "1";
  sp->backoff = im.settings.timeouts.backoff;
  sp->timeouts = im.settings.timeouts.connection;
  sp->closed = im.closed;
  im.spare = sp;
  spare_refill(sp);
  return *this;
}

SessionPool& SessionPool::with_facade_sessions(std::shared_ptr<acp_mcp::SessionTokenRegistrar> registrar,
                                               std::optional<std::string> facade_url, FacadeConfigWriter writer) {
  impl_->registrar = std::move(registrar);
  impl_->facade_url = std::move(facade_url);
  impl_->facade_writer = std::move(writer);
  return *this;
}

asio::awaitable<bool> SessionPool::get_or_restore(std::string key, std::optional<std::string> working_dir,
                                                  std::vector<json::value> mcp_servers, std::optional<json::value> meta,
                                                  bool restore_only) {
  auto im = impl_;
  co_return co_await im->get_or_restore(std::move(key), std::move(working_dir), std::move(mcp_servers), std::move(meta),
                                        restore_only);
}

asio::awaitable<bool> SessionPool::get_or_create(std::string key, std::optional<std::string> working_dir,
                                                 std::vector<json::value> mcp_servers, std::optional<json::value> meta) {
  auto im = impl_;
  co_return co_await im->get_or_restore(std::move(key), std::move(working_dir), std::move(mcp_servers), std::move(meta),
                                        false);
}

asio::awaitable<void> SessionPool::restore_for_config(std::string key, std::vector<json::value> mcp_servers,
                                                      std::optional<json::value> meta) {
  auto im = impl_;
  std::optional<base::Error> failure;
  try {
    co_await im->get_or_restore(std::move(key), std::nullopt, std::move(mcp_servers), std::move(meta), true);
  } catch (const SessionStartError& e) {
    failure = base::Error(e.message(), e.causes());
  }
  if (failure) throw *failure;
}

asio::awaitable<void> SessionPool::cleanup_idle(std::uint64_t ttl_secs) {
  auto im = impl_;
  try {
    co_await im->cleanup_idle(ttl_secs);
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "idle cleanup failed", log::kv("error", e.what()));
  }
}

asio::awaitable<void> SessionPool::reset_session(std::string key) {
  auto im = impl_;
  co_await im->reset_session(std::move(key));
}

asio::awaitable<void> SessionPool::suspend_session(std::string key) {
  auto im = impl_;
  co_await im->suspend_session(std::move(key));
}

asio::awaitable<void> SessionPool::cancel_session(std::string key) {
  auto im = impl_;
  co_await im->cancel_session(std::move(key));
}

asio::awaitable<void> SessionPool::shutdown() {
  auto im = impl_;
  co_await im->shutdown();
}

bool SessionPool::closed() const noexcept { return impl_->closed->load(); }

asio::awaitable<void> SessionPool::refresh_session_credentials(std::string key, json::value expected_credentials,
                                                               json::value new_credentials) {
  auto im = impl_;
  co_await im->refresh_session_credentials(im, std::move(key), std::move(expected_credentials), std::move(new_credentials));
}

const base::time::Clock& SessionPool::clock() const noexcept { return impl_->clock; }
const fs::path& SessionPool::mapping_path() const noexcept { return impl_->mapping_path; }
const fs::path& SessionPool::meta_path() const noexcept { return impl_->meta_path; }
const fs::path& SessionPool::credentials_root() const noexcept { return impl_->credentials_root; }
std::uint64_t SessionPool::max_sessions() const noexcept { return impl_->settings.max_sessions; }
std::uint64_t SessionPool::hung_after_secs() const noexcept { return impl_->settings.hung_after_secs; }
bool SessionPool::has_spare() const noexcept { return impl_->spare != nullptr; }


// ----------------------------------------------------------------- steering

asio::awaitable<RpcResult> SessionPool::steer_session(std::string key, json::value prompt) {
  auto im = impl_;
  std::optional<SteeringHandle> h;
  {
    auto r = co_await im->state_lock.read();
    if (auto* s = find_or_null(im->st.steering, key)) h = *s;
  }
  if (!h) co_return RpcFailure{-32004, "This session does not support native steering"};
  json::object params;
  params["_meta"] = json::object{{"steering", json::object{{"idleBehavior", "promptRequired"}}}};
  params["prompt"] = std::move(prompt);
  params["sessionId"] = h->session_id();
  json::value request_params(std::move(params));
  auto answer = co_await h->request_outcome("_session/steering", std::move(request_params),
                                            im->settings.timeouts.stdin_write, im->settings.timeouts.steering_ack);
  const auto outcome = answer.first;
  auto& reply = answer.second;
  using O = SteeringHandle::Outcome;
  switch (outcome) {
    case O::WriteFailed:
      co_return RpcFailure{-32603, "Runtime input closed"};
    case O::TimedOut:
      co_return RpcFailure{-32001, "Steering acknowledgement timed out; delivery is unknown"};
    case O::Closed:
      co_return RpcFailure{-32603, "Runtime response closed"};
    case O::Answered:
      break;
  }
  if (reply->error) co_return RpcFailure{static_cast<std::int32_t>(reply->error->code), reply->error->message};
  if (!reply->result || reply->result->is_null()) co_return RpcFailure{-32603, "Missing steering acknowledgement"};
  const auto* o = reply->result->is_object() ? reply->result->as_object().if_contains("outcome") : nullptr;
  if (!o || !o->is_string() || (o->as_string() != "injected" && o->as_string() != "promptRequired"))
    co_return RpcFailure{-32603, "Invalid steering acknowledgement"};
  co_return RpcResult{*reply->result};
}

// ----------------------------------------------------------------- options

asio::awaitable<std::vector<ConfigOption>> SessionPool::get_config_options(std::string key) {
  auto im = impl_;
  SharedConnection c;
  {
    auto r = co_await im->state_lock.read();
    if (auto* p = find_or_null(im->st.connections, key)) c = *p;
  }
  if (!c) co_return std::vector<ConfigOption>{};
  auto g = co_await c->lock.lock();
  co_return c->conn->config_options();
}

asio::awaitable<std::vector<ConfigOption>> SessionPool::set_config_option(std::string key, std::string config_id,
                                                                          std::string value) {
  auto im = impl_;
  SharedConnection c;
  {
    auto r = co_await im->state_lock.read();
    if (auto* p = find_or_null(im->st.connections, key)) c = *p;
  }
  if (!c) throw base::Error(fmt::format("no connection for thread {}", rk(key)));
  auto g = co_await c->lock.lock();
  co_return co_await c->conn->set_config_option(config_id, value);
}

namespace {
json::value options_json(const std::vector<ConfigOption>& o) {
  return json::object{{"configOptions", config_options_to_json(o)}};
}
}  // namespace

asio::awaitable<RpcResult> SessionPool::fresh_config_options(std::optional<std::string> model) {
  auto im = impl_;
  if (im->closed->load()) co_return RpcFailure{-32603, kShuttingDown};
  const auto& agent = im->settings.agent;
  try {
    auto job = [wd = agent.working_dir] { create_dirs_private(wd); };
    co_await base::async::run_blocking(std::move(job));
  } catch (const std::exception&) {
  }
  LaunchSpec launch{agent.command, agent.args, agent.working_dir, agent.env, agent.inherit_env};
  std::shared_ptr<AcpConnection> conn;
  const std::vector<milliseconds> no_backoff;
  try {
    conn = co_await spawn_initialized(im->ex, launch, no_backoff, im->settings.timeouts.connection);
  } catch (const std::exception&) {
  }
  if (!conn) co_return RpcFailure{-32603, "Agent did not start"};
  bool started = false;
  try {
    const std::vector<json::value> none;
    const std::optional<json::value> no_meta;
    co_await conn->session_new(agent.working_dir, none, no_meta);
    started = true;
  } catch (const std::exception&) {
  }
  if (!started) co_return RpcFailure{-32603, "Agent did not start a session"};
  for (const auto& [id, value] : im->settings.default_config_options) {
    try {
      co_await conn->set_config_option_strict(id, value);
    } catch (const std::exception&) {
    }
  }
  if (model) {
    const ConfigOption* opt = nullptr;
    for (const auto& o : conn->config_options())
      if ((o.category && *o.category == "model") || o.id == "model") {
        opt = &o;
        break;
      }
    bool offered = false;
    if (opt)
      for (const auto& v : opt->options)
        if (v.value == *model) offered = true;
    if (!offered) co_return RpcFailure{-32602, "Unknown model"};
    if (opt->current_value != *model) {
      bool ok = false;
      const std::string id = opt->id;
      try {
        co_await conn->set_config_option_strict(id, *model);
        ok = true;
      } catch (const std::exception&) {
      }
      if (!ok) co_return RpcFailure{-32603, "Agent did not select the model"};
    }
  }
  co_return RpcResult{options_json(conn->config_options())};
}

asio::awaitable<RpcResult> SessionPool::session_config_options(std::string key,
                                                               std::optional<std::pair<std::string, std::string>> option) {
  auto im = impl_;
  const RpcFailure not_running{-32004, "Session is not running; send a message to resume it"};
  for (int pass = 0; pass < 2; ++pass) {
    SharedConnection c;
    {
      auto r = co_await im->state_lock.read();
      if (auto* p = find_or_null(im->st.connections, key)) c = *p;
    }
    if (!c) co_return not_running;
    bool lost = false;
    {
      auto g = c->lock.try_lock();
      if (!g) co_return RpcFailure{-32005, "Session is responding; wait for the current turn to finish"};
      if (!c->conn->alive()) co_return not_running;
      if (!option) co_return RpcResult{options_json(c->conn->config_options())};
      bool known = false;
      for (const auto& o : c->conn->config_options())
        if (o.id == option->first)
          for (const auto& v : o.options)
            if (v.value == option->second) known = true;
      if (!known) co_return RpcFailure{-32602, "Unknown configuration option or value"};
      std::optional<AcpRequestError> failure;
      bool ok = false;
      try {
        co_await c->conn->set_config_option_strict(option->first, option->second);
        ok = true;
      } catch (const AcpRequestError& e) {
        failure = e;
      } catch (const std::exception&) {
      }
      if (ok) co_return RpcResult{options_json(c->conn->config_options())};
      lost = pass == 0 && failure && failure->rpc_error() && session_lost(*failure->rpc_error());
      if (!lost) co_return RpcFailure{-32603, "Agent could not confirm the configuration change"};
    }
    c.reset();
    co_await im->suspend_session(key);
    bool restored = false;
    try {
      const std::vector<json::value> none;
      co_await im->get_or_restore(key, std::nullopt, none, std::nullopt, true);
      restored = true;
    } catch (const std::exception&) {
    }
    if (!restored) co_return RpcFailure{-32004, "Saved session could not be restored"};
  }
  co_return RpcFailure{-32603, "Agent could not confirm the configuration change"};
}

asio::awaitable<bool> SessionPool::session_alive(std::string key) {
  auto im = impl_;
  auto r = co_await im->state_lock.read();
  if (im->st.suspended.contains(key) || im->st.mapping.contains(key)) co_return true;
  if (auto* c = find_or_null(im->st.connections, key)) {
    auto g = (*c)->lock.try_lock();
    if (!g) co_return true;
    co_return (*c)->conn->alive();
  }
  co_return false;
}

// ----------------------------------------------------------------- access

asio::awaitable<ConnectionLease> SessionPool::lease_connection(std::string key) {
  auto im = impl_;
  SharedConnection c;
  {
    auto r = co_await im->state_lock.read();
    if (auto* p = find_or_null(im->st.connections, key)) c = *p;
  }
  if (!c) throw base::Error(fmt::format("no connection for thread {}", rk(key)));
  auto g = co_await c->lock.lock();
  co_return ConnectionLease(std::move(c), std::move(g));
}

asio::awaitable<bool> SessionPool::stopped_since(std::string key, SteadyTime since) {
  auto im = impl_;
  auto r = co_await im->state_lock.read();
  auto* t = find_or_null(im->st.cancel_times, key);
  co_return t && *t >= since;
}

asio::awaitable<UsageReport> SessionPool::get_usage(std::string key) {
  auto lease = co_await lease_connection(std::move(key));
  co_return co_await lease.connection().get_usage();
}

asio::awaitable<json::object> SessionPool::execution_snapshot(std::string key) {
  auto im = impl_;
  auto r = co_await im->state_lock.read();
  bool loading = false;
  if (auto* g = find_or_null(im->st.gates, key)) loading = !(*g)->try_lock().has_value();
  if (auto* ap = find_or_null(im->st.activity, key)) {
    auto& a = **ap;
    auto snap = a.state().snapshot();
    json::object out = snap.is_object() ? std::move(snap.as_object()) : json::object{};
    out["steeringSupported"] = im->st.steering.contains(key);
    out["activityPhase"] = a.wait_phase();
    if (loading && !a.in_flight()) out["operation"] = "loading";
    co_return out;
  }
  if (loading) co_return json::object{{"operation", "loading"}, {"state", "unknown"}};
  co_return json::object{{"state", "dormant"}};
}

asio::awaitable<std::vector<std::string>> SessionPool::execution_session_keys() {
  auto im = impl_;
  std::vector<std::string> out;
  {
    auto r = co_await im->state_lock.read();
    for (const auto& [k, v] : im->st.activity) out.push_back(k);
    for (const auto& [k, v] : im->st.gates) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  co_return out;
}

asio::awaitable<bool> SessionPool::has_active_session(std::string key) {
  auto im = impl_;
  auto r = co_await im->state_lock.read();
  co_return im->st.suspended.contains(key) || im->st.mapping.contains(key) || im->st.connections.contains(key);
}

asio::awaitable<std::optional<std::string>> SessionPool::take_instructions_update(std::string key) {
  auto im = impl_;
  auto w = co_await im->state_lock.write();
  auto it = im->st.session_meta.find(key);
  if (it == im->st.session_meta.end() || !it->second.is_object()) co_return std::nullopt;
  auto& obj = it->second.as_object();
  auto m = obj.find("tarkel-ext/instructionsUpdate");
  if (m == obj.end()) co_return std::nullopt;
  std::optional<std::string> out;
  if (m->value().is_string()) out = std::string(m->value().as_string());
  obj.erase(m);
  co_return out;
}

asio::awaitable<void> SessionPool::return_instructions_update(std::string key, std::string update) {
  auto im = impl_;
  auto w = co_await im->state_lock.write();
  // A session forgotten meanwhile has no metadata to carry it.
  auto it = im->st.session_meta.find(key);
  if (it == im->st.session_meta.end() || !it->second.is_object()) co_return;
  auto& obj = it->second.as_object();
  if (!obj.contains("tarkel-ext/instructionsUpdate")) obj["tarkel-ext/instructionsUpdate"] = update;
}

asio::awaitable<PoolView> SessionPool::view() {
  auto im = impl_;
  auto r = co_await im->state_lock.read();
  const auto& st = im->st;
  PoolView v;
  auto keys = [](const auto& m) {
    std::vector<std::string> out;
    for (const auto& [k, x] : m) out.push_back(k);
    return out;
  };
  v.connections = keys(st.connections);
  v.permits = keys(st.permits);
  v.cancel_handles = keys(st.cancel_handles);
  v.steering = keys(st.steering);
  v.activity = keys(st.activity);
  v.facade_tokens = keys(st.facade_tokens);
  v.gates = keys(st.gates);
  v.process_groups = st.process_groups;
  v.suspended = st.suspended;
  v.mapping = st.mapping;
  v.working_dirs = st.working_dirs;
  v.mcp_servers = st.mcp_servers;
  v.session_meta = st.session_meta;
  v.cancel_times = st.cancel_times;
  v.stop_times = st.stop_times;
  v.free_permits = im->admission.available_approx();
  co_return v;
}

}  // namespace velmar::core::acp
