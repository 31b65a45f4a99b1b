// The session pool's core: getting and restoring a key's session, admission
// within the cap and the eviction it may need, idle and hung cleanup, reset,
// suspend, cancel and shutdown. Every record lives in one map behind one
// read-write lock; each key also has a gate (held across an agent start and
// its session request) and a credentials lock. The state is held only for
// short record updates: agent requests, agent starts and file writes happen
// after it is released.
#include "core/src/acp/pool.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "base/async/allocator.hpp"
#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/time/sleep.hpp"
#include "core/src/acp/pool_impl.hpp"
#include "core/src/acp/redact.hpp"

namespace velmar::core::acp {

namespace asio = boost::asio;
namespace log = base::log;
namespace fs = std::filesystem;
using base::time::SteadyTime;
using detail::KeyRecord;
using detail::kPoolTarget;
using detail::rk;
using detail::Snapshot;
using std::chrono::milliseconds;

namespace detail {

// The keys and session ids that the code below puts into log fields and error texts pass through
// this first.
std::string rk(std::string_view key) { return redact_session_ids(key); }

SessionStartError shutting_down() { return SessionStartError::other(base::Error(kShuttingDown)); }

// Makes one level at a time, as mkdir does: for /a/b/c it visits /a, /a/b and /a/b/c. Missing
// levels get mode 0700, and existing ones keep the mode they have.
void create_dirs_private(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return;
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    // EEXIST is accepted because another open may create the same level between the check and this
    // call.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      throw base::Error(fmt::format("cannot create {}: {}", cur.string(), std::strerror(errno)));
  }
}

}  // namespace detail

namespace {


// The times are unsigned, so a mark slightly ahead of the clock would wrap to a huge age. With now
// 100 and since 105 the result is 0, which counts as just happened.
std::uint64_t elapsed_ms(const SessionActivity& a, std::uint64_t since) {
  const auto n = a.now();
  return n > since ? n - since : 0;
}

bool candidate_in_flight(const SessionActivity* a) { return a && a->in_flight(); }
// A mark of 0 means that no relay is recorded. With a limit of 5000 ms, a relay at 10000 protects
// the session up to 14999 and no longer at 15000. The permission check below works the same way.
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

// ----- delayed kills -----

asio::awaitable<void> kill_after_grace(std::optional<int> pgid, std::weak_ptr<PooledConnection> weak, milliseconds delay) {
  // The number only tells that there is a group to stop. It is not what the signal is sent to.
  if (!pgid || *pgid <= 0) co_return;
  co_await base::time::sleep_for(base::time::real_clock(), delay);
  // Only while the connection still exists, and through its own group
  // handle, which its first stop clears: a reaped group number is never
  // signalled.
  if (auto c = weak.lock()) c->conn->kill_process_group();
}

// Asks the agent to cancel first, then kills its group after the delay whether or not the cancel
// could be written. The parameters are taken by value since the task outlives its caller's scope,
// and the weak pointer keeps the wait from holding the connection alive.
asio::awaitable<void> force_kill_task(std::optional<SteeringHandle> input, std::optional<std::string> session_id,
                                      std::optional<int> pgid, std::weak_ptr<PooledConnection> weak, PoolTimeouts t) {
  if (input && session_id) {
    try {
      co_await base::async::with_timeout(send_session_cancel(*input, *session_id, t.cancel_write), t.cancel_write);
    } catch (const std::exception&) {
    }
  }
  // The handle is given up before the wait, not after it.
  input.reset();
  co_await kill_after_grace(pgid, std::move(weak), t.force_kill_delay);
}

}  // namespace

// ----------------------------------------------------------------- records

SessionPool::Impl::Impl(asio::any_io_executor e, PoolSettings s)
    : ex(std::move(e)),
      settings(std::move(s)),
      clock(*settings.clock),
      admission(static_cast<std::size_t>(settings.max_sessions)) {}

milliseconds SessionPool::Impl::hung_ms() const {
  // Large thresholds would overflow the duration; a century is "never".
  constexpr std::uint64_t kCap = 100ull * 365 * 24 * 3600;
  // The cap is 3,153,600,000 seconds, whose milliseconds still fit a signed 64-bit count. A
  // setting of 600 gives 600000 ms.
  return milliseconds(static_cast<std::int64_t>(std::min(settings.hung_after_secs, kCap)) * 1000);
}

// The pointer leads into the shared map. Use it only while the state lock is held, and not after a
// settle() of the same key, which may erase the record.
KeyRecord* SessionPool::Impl::find(const std::string& key) {
  auto it = records.find(key);
  return it == records.end() ? nullptr : &it->second;
}
const KeyRecord* SessionPool::Impl::find(const std::string& key) const {
  auto it = records.find(key);
  return it == records.end() ? nullptr : &it->second;
}
// Inserts an empty record for a new key, so unlike find() it needs the write lock.
KeyRecord& SessionPool::Impl::record(const std::string& key) { return records[key]; }

const SharedConnection* SessionPool::Impl::connection_of(const std::string& key) const {
  auto* r = find(key);
  return r && r->conn ? &r->conn : nullptr;
}

// Drops an unused gate first and then the record, if nothing is left in it. Needs the write lock.
// References to the record may be dead afterwards, so callers make this their last step with it.
void SessionPool::Impl::settle(const std::string& key) {
  auto it = records.find(key);
  if (it == records.end()) return;
  auto& r = it->second;
  // Copies of a gate are made only under the write lock, so a count of one
  // means that nobody holds or awaits it, and nobody can start to meanwhile.
  if (r.gate && r.gate.use_count() == 1 && !r.has_session()) r.gate.reset();
  if (r.empty()) records.erase(it);
}

std::shared_ptr<base::async::AsyncMutex> SessionPool::Impl::get_or_insert_gate(KeyRecord& r) {
  if (!r.gate) r.gate = std::make_shared<base::async::AsyncMutex>();
  return r.gate;
}

void SessionPool::Impl::install_facade_token(KeyRecord& r, std::string token) {
  auto old = std::exchange(r.facade_token, std::move(token));
  // The comparison matters: when the same token is installed again, revoking the "old" one would
  // end the token just stored. The registrar is absent when facade sessions were not set up.
  if (old && !old->empty() && *old != *r.facade_token && registrar) registrar->revoke(*old);
}

void SessionPool::Impl::revoke_facade_token(KeyRecord& r) {
  if (!r.facade_token) return;
  auto token = std::move(*r.facade_token);
  r.facade_token.reset();
  if (registrar && !token.empty()) registrar->revoke(token);
}

// Compares the connection object and not only the key. Between a caller's scan and its write lock
// a newer agent may have been installed under the same key; null then tells the caller to leave
// that record alone.
SharedConnection SessionPool::Impl::remove_if_same_handle(const std::string& key, const SharedConnection& handle) {
  auto* r = find(key);
  if (!r || !r->conn || r->conn.get() != handle.get()) return nullptr;
  return std::exchange(r->conn, nullptr);
}

// Sets both ids: `mapping` is what snapshot_mapping() collects for saving, `suspended` is what the
// next open tries to restore. drop_live() runs first, so `session_id` must not refer into the live
// part of the same record; callers pass a copy.
void SessionPool::Impl::suspend_entry(KeyRecord& r, const std::string& session_id) {
  r.drop_live();
  r.mapping = session_id;
  r.suspended = session_id;
}

// Forgets the key's session, where suspend_entry() keeps it restorable. The facade token is left
// to the callers, which revoke it themselves.
void SessionPool::Impl::purge_session_entries(KeyRecord& r) {
  r.permit.reset();
  r.drop_live();
  r.suspended.reset();
  r.mapping.reset();
  r.cancel_time.reset();
  r.stop_time.reset();
  r.working_dir.reset();
  r.mcp_servers.reset();
  r.session_meta.reset();
}

// The order number is drawn under the same hold of the state lock as the copy, so numbers are
// drawn in the order of the states they belong to. The save happens later, without the lock, where
// two snapshots may overtake each other.
Snapshot SessionPool::Impl::snapshot_mapping() {
  Snapshot s{mapping_order->next(), {}};
  for (const auto& [k, r] : records)
    if (r.mapping) s.map.emplace_hint(s.map.end(), k, *r.mapping);
  return s;
}

Snapshot SessionPool::Impl::snapshot_meta() {
  Snapshot s{meta_order->next(), {}};
  for (const auto& [k, r] : records)
    if (r.working_dir) s.map.emplace_hint(s.map.end(), k, *r.working_dir);
  return s;
}

// ----------------------------------------------------------------- opening

asio::awaitable<std::optional<std::string>> SessionPool::Impl::setup_facade_session(std::string working_dir,
                                                                                   std::string url,
                                                                                   std::string session_id) {
  bool ok = true;
  try {
    fs::path where(working_dir);
    co_await facade_writer(std::move(where), url);
  } catch (const std::exception& e) {
    ok = false;
    VLOG_ERROR(kPoolTarget,
               "facade mcp config write failed — starting this session WITHOUT browser capabilities and not minting a "
               "session token that could never be presented",
               log::kv("workdir", working_dir), log::kv("error", e.what()));
  }
  if (!ok) co_return std::nullopt;
  // Minted only once the config write has succeeded. The caller ties its revocation to the
  // connection.
  co_return registrar->mint(session_id);
}

// Returns the remembered refusal until its deadline. The first call at or after the deadline
// clears it, and that open goes to an agent again. With a wait of 60 s noted at second 100, opens
// are refused up to second 160.
std::optional<SessionStartError> SessionPool::Impl::standing_sign_in_refusal() {
  std::lock_guard lock(sign_in_mu);
  if (!sign_in_needed) return std::nullopt;
  if (clock.now_steady() < sign_in_needed->first) return sign_in_needed->second;
  sign_in_needed.reset();
  return std::nullopt;
}

void SessionPool::Impl::note_sign_in_refusal(const SessionStartError& failure) {
  const auto& request = failure.request_error();
  const auto& rpc = request ? request->rpc_error() : std::nullopt;
  // Other failures are not remembered: a timeout, for example, carries no agent error object, so
  // the next open may try at once.
  if (!rpc || !asks_for_sign_in(*rpc)) return;
  VLOG_WARN(kPoolTarget, "agent asks for sign-in; new sessions get its answer without a start for a while",
            log::kv("wait_ms", settings.timeouts.sign_in_wait.count()));
  std::lock_guard lock(sign_in_mu);
  sign_in_needed.emplace(clock.now_steady() + settings.timeouts.sign_in_wait, failure);
}

// Gets an agent and opens one session on it: choose directory and servers, prepare token and
// credentials, take a spare or start an agent, restore or create the session, apply the defaults.
// Records are only read here. The caller installs the result, and holds the key's gate and an
// admission permit meanwhile.
asio::awaitable<SessionPool::Impl::Opened> SessionPool::Impl::open_session(std::string key,
                                                                          std::optional<std::string> requested_wd,
                                                                          std::optional<std::string> saved_id,
                                                                          bool found_connection, bool restore_only) {
  std::optional<std::string> recorded_wd;
  std::vector<json::value> servers;
  {
    auto r = co_await state_lock.read();
    if (auto* rec = find(key)) {
      if (rec->working_dir) recorded_wd = *rec->working_dir;
      if (rec->mcp_servers) servers = *rec->mcp_servers;
    }
  }
  // Comes before a token is minted, credentials are written or an agent is started, so a standing
  // refusal costs none of these.
  if (auto standing = standing_sign_in_refusal()) throw *standing;
  Opened out;
  // The recorded directory wins over a requested one, so a key stays where it began: recorded /a
  // with requested /b gives /a. The configured directory is used when there is neither.
  out.working_dir = recorded_wd ? *recorded_wd : requested_wd ? *requested_wd : settings.agent.working_dir;

  // Lives in this frame until the connection takes it over near the end, so a failed start on the
  // way gives it up too.
  std::optional<FacadeTokenGuard> guard;
  if (key.starts_with("acp:") && registrar && facade_url && facade_writer) {
    // Cuts off the four characters of "acp:", so the key "acp:s1" mints a token for "s1".
    out.token = co_await setup_facade_session(out.working_dir, *facade_url, key.substr(4));
    if (out.token) {
      VLOG_INFO(kPoolTarget, "session token minted for facade browser capabilities", log::kv("thread_id", rk(key)));
      // The token is refused again once the connection that carries it goes.
      guard.emplace([reg = registrar, token = *out.token] { reg->revoke(token); });
    }
  }

  auto env = settings.agent.env;
  std::optional<json::value> meta;
  {
    // The metadata is read again under the credentials lock. A later request for this key may have
    // replaced it while this open waited, and the files written must match the record.
    auto cl = credentials_lock(key);
    auto cg = co_await lock_credentials(cl);
    {
      auto r = co_await state_lock.read();
      if (auto* rec = find(key); rec && rec->session_meta) meta = *rec->session_meta;
    }
    auto cred = co_await write_credentials(key, meta);
    if (cred.error) VLOG_WARN(kPoolTarget, "could not write session credentials", log::kv("error", *cred.error));
    if (cred.dir) env["VELMAR_CREDENTIALS_DIR"] = lossy_utf8(cred.dir->string());
  }
  if (out.token) env["VELMAR_SESSION_TOKEN"] = *out.token;

  try {
    // Touches the file system, hence the blocking pool. A failure here does not end the open.
    auto job = [wd = out.working_dir] { detail::create_dirs_private(wd); };
    co_await base::async::run_blocking(std::move(job));
  } catch (const std::exception&) {
  }

  std::shared_ptr<AcpConnection> conn;
  std::optional<json::value> meta_sent = meta;
  if (spare) {
    conn = detail::take_spare(spare);
    // A spare agent is already running and cannot be given this session's environment at its
    // start. The metadata sent with the session request is built from the two environments
    // instead.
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
  // A saved id has three outcomes: it is restored; it cannot be and `restore_only` makes that an
  // error; or it cannot be and a new session is made below. The last two cover both a failed
  // request and an agent without restore support.
  if (saved_id && conn->load_session()) {
    std::optional<base::Error> failure;
    // The connection restores with session/resume where the agent offers it.
    const bool resumed = conn->resume_session();
    try {
      co_await conn->session_load(*saved_id, out.working_dir, servers, meta_sent);
      opened = true;
      VLOG_INFO(kPoolTarget, resumed ? "session resumed via session/resume" : "session resumed via session/load",
                log::kv("thread_id", rk(key)), log::kv("session_id", rk(*saved_id)));
    } catch (const base::Error& e) {
      failure = e;
    }
    if (failure) {
      if (restore_only) {
        std::vector<std::string> causes{failure->message()};
        for (const auto& c : failure->causes()) causes.push_back(c);
        throw SessionStartError::other(base::Error("Could not restore the saved native session", std::move(causes)));
      }
      VLOG_WARN(kPoolTarget,
                resumed ? "session/resume failed, creating new session" : "session/load failed, creating new session",
                log::kv("thread_id", rk(key)), log::kv("session_id", rk(*saved_id)), log::kv("error", failure->message()));
    }
  } else if (saved_id && restore_only) {
    throw SessionStartError::other(base::Error("Agent does not support restoring the saved session"));
  }
  if (!opened) {
    std::optional<SessionStartError> failure;
    try {
      co_await conn->session_new(out.working_dir, servers, meta_sent);
    } catch (const AcpRequestError& e) {
      // AcpRequestError derives from base::Error, so it must be caught first. In the general
      // handler it would lose its error object, and note_sign_in_refusal() could not recognise a
      // sign-in answer.
      failure = SessionStartError::request(e);
    } catch (const base::Error& e) {
      failure = SessionStartError::other(e);
    }
    if (failure) {
      note_sign_in_refusal(*failure);
      throw *failure;
    }
    // Marks a lost conversation: the key had a connection or a saved id, yet the session is new. A
    // key opened for the first time is not marked.
    if (found_connection || saved_id) conn->session_expired = true;
  }

  // Applied to restored sessions as well as new ones. Each value is tried by itself, so one that
  // the agent rejects does not keep the others from being set.
  for (const auto& [id, value] : settings.default_config_options) {
    try {
      co_await conn->set_config_option(id, value);
    } catch (const std::exception& e) {
      VLOG_WARN(kPoolTarget, "failed to set default config option", log::kv("config_id", id), log::kv("value", value),
                log::kv("error", e.what()));
    }
  }

  out.session_id = conn->session_id().value_or("");
  conn->set_facade_token_guard(std::move(guard));
  out.conn = std::make_shared<PooledConnection>(std::move(conn));
  co_return out;
}

// ----------------------------------------------------------------- admission

asio::awaitable<base::async::Semaphore::Guard> SessionPool::Impl::reserve_admission(std::string key) {
  // Returns a permit or throws. An eviction candidate is chosen first, without the state lock;
  // then, under the write lock, the key's own permit is tried, then a free one, then the one that
  // an eviction releases.
  if (closed->load()) throw detail::shutting_down();
  struct Tuple {
    std::string key;
    SharedConnection conn;
    std::shared_ptr<SessionActivity> act;
  };
  std::vector<Tuple> scan;
  {
    auto r = co_await state_lock.read();
    for (const auto& [k, rec] : records)
      if (rec.conn) scan.push_back(Tuple{k, rec.conn, rec.activity});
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
    // The key's own session is no candidate: its permit is taken over directly further down.
    if (t.key == key) continue;
    if (candidate_relaying(t.act.get(), relay) || candidate_awaiting_permission(t.act.get(), hung) ||
        candidate_in_flight(t.act.get())) {
      ++skipped;
      continue;
    }
    // Tries and does not wait: a held lock means that a turn is using the session. The lock is
    // also needed to read the last use and the session id.
    auto g = t.conn->lock.try_lock();
    if (!g) {
      ++skipped;
      continue;
    }
    auto used = t.conn->conn->last_used();
    auto sid = t.conn->conn->session_id();
    g->unlock();
    // Keeps the least recently used session: with last uses at 10, 5 and 8 the second is chosen.
    // On a tie the one scanned first stays.
    if (!cand || used < cand->last_used) cand = Candidate{t.key, t.conn, used, sid};
  }
  // These copies share ownership of the connections. Kept, they would hold the evicted agent alive
  // past the point below where it is meant to stop.
  scan.clear();

  std::optional<base::async::Semaphore::Guard> result;
  std::optional<Snapshot> snap;
  SharedConnection evicted;
  std::optional<std::string> forgotten;
  {
    auto w = co_await state_lock.write();
    // Asked again, as a shutdown may have begun during the scan.
    if (closed->load()) throw detail::shutting_down();
    // A key that rebuilds its session takes over its own permit, so even a full pool can replace
    // an agent without evicting another key's.
    if (auto* own = find(key); own && own->permit) {
      result = std::move(*own->permit);
      own->permit.reset();
    } else if (auto p = admission.try_acquire()) {
      result = std::move(*p);
    } else {
      if (cand) {
        // The scan's findings may be outdated by now. The candidate must again be unlocked,
        // without a turn, relay or permission wait, and still be the connection of its key;
        // otherwise nothing is evicted.
        auto g = cand->conn->lock.try_lock();
        if (!g) {
          VLOG_WARN(kPoolTarget, "pool full but the idle eviction candidate became busy",
                    log::kv("max_sessions", settings.max_sessions));
        } else {
          auto* rec = find(cand->key);
          const SessionActivity* a = rec ? rec->activity.get() : nullptr;
          if (!(candidate_in_flight(a) || candidate_relaying(a, relay) || candidate_awaiting_permission(a, hung))) {
            evicted = remove_if_same_handle(cand->key, cand->conn);
            if (evicted) {
              // Giving up this permit is what lets the last try_acquire() of this block succeed.
              rec->permit.reset();
              rec->drop_live();
              revoke_facade_token(*rec);
              VLOG_INFO(kPoolTarget, "pool full, suspending oldest idle session before replacement spawn",
                        log::kv("evicted", rk(cand->key)));
              // With a session id the evicted key can be restored later. Without one there is
              // nothing to go back to, so its mapping goes now and its credentials after the lock
              // is released.
              if (cand->session_id && !cand->session_id->empty()) {
                rec->mapping = *cand->session_id;
                rec->suspended = *cand->session_id;
              } else {
                rec->mapping.reset();
                forgotten = cand->key;
              }
              snap = snapshot_mapping();
              settle(cand->key);
            } else {
              VLOG_WARN(kPoolTarget, "pool full but eviction candidate changed before removal",
                        log::kv("evicted", rk(cand->key)));
            }
          }
          g->unlock();
        }
      } else if (skipped > 0) {
        VLOG_WARN(kPoolTarget, "pool full but all other sessions were busy during eviction scan",
                  log::kv("max_sessions", settings.max_sessions), log::kv("skipped_locked_candidates", skipped));
      }
      // Tried even when nothing was evicted, since another open may have returned its permit in
      // the meantime.
      if (auto p = admission.try_acquire()) result = std::move(*p);
    }
  }
  cand.reset();
  evicted.reset();  // the last holder: the agent stops
  // Saved before a pool_exhausted can be thrown, as the records have changed by then in either
  // case.
  if (snap) co_await save_mapping(std::move(*snap));
  if (forgotten) {
    std::vector<std::string> keys{*forgotten};
    co_await remove_credentials(std::move(keys));
  }
  if (!result) throw SessionStartError::pool_exhausted(settings.max_sessions);
  co_return std::move(*result);
}

// ----------------------------------------------------------------- context change

asio::awaitable<std::optional<std::string>> SessionPool::Impl::suspend_for_context_change(
    std::string key, std::vector<json::value> servers, std::optional<json::value> meta, SharedConnection conn) {
  // Returns the session id to restore when the live agent was given up, or nothing when it stays.
  // The connection is only try-locked, so the state lock is not held through a turn.
  SharedConnection removed;
  std::optional<Snapshot> snap;
  std::string sid;
  {
    auto w = co_await state_lock.write();
    auto g = conn->lock.try_lock();
    if (!g) co_return std::nullopt;
    auto& c = *conn->conn;
    // Only a session that can be restored may be given up. Without an id or load support the
    // replacement would begin an empty conversation, so the running agent keeps its present
    // servers and environment.
    if (!c.session_id() || c.session_id()->empty() || !c.load_session()) co_return std::nullopt;
    if (!mcp_declaration_changed(c.mcp_servers(), servers) && !env_changed(c.stable_env(), meta)) co_return std::nullopt;
    sid = *c.session_id();
    g->unlock();
    auto* rec = find(key);
    const SessionActivity* a = rec ? rec->activity.get() : nullptr;
    if (candidate_in_flight(a) || candidate_relaying(a, settings.timeouts.relay_guard) ||
        candidate_awaiting_permission(a, hung_ms()))
      co_return std::nullopt;
    removed = remove_if_same_handle(key, conn);
    if (!removed) co_return std::nullopt;
    VLOG_INFO(kPoolTarget, "MCP servers or env changed, respawning idle session", log::kv("thread_id", rk(key)));
    // No permit is released here, unlike in an eviction: the same key asks for admission next and
    // may take its own permit again.
    suspend_entry(*rec, sid);
    snap = snapshot_mapping();
  }
  co_await save_mapping(std::move(*snap));
  co_return sid;
}

// ----------------------------------------------------------------- get or restore

asio::awaitable<bool> SessionPool::Impl::get_or_restore(std::string key, std::optional<std::string> wd,
                                                        std::vector<json::value> servers, std::optional<json::value> meta,
                                                        bool restore_only) {
  // The gate pointer is kept out here so that it is known even when open_gated() throws. It is
  // dropped before settling because settle() frees a gate only when the record holds the last
  // copy.
  std::shared_ptr<base::async::AsyncMutex> gate;
  std::exception_ptr failure;
  bool fresh = false;
  try {
    fresh = co_await open_gated(key, std::move(wd), std::move(servers), std::move(meta), restore_only, gate);
  } catch (...) {
    // C++ does not allow co_await inside a handler, so the exception is kept, the key is settled,
    // and then it is rethrown.
    failure = std::current_exception();
  }
  // A key that ends without a session must not keep its gate for ever.
  if (gate) {
    gate.reset();
    co_await settle_after_open(key);
  }
  if (failure) std::rethrow_exception(failure);
  co_return fresh;
}

asio::awaitable<void> SessionPool::Impl::settle_after_open(std::string key) {
  // The attempt without waiting comes first: it can succeed even in a cancelled coroutine, where
  // the awaited lock below may throw.
  if (auto w = state_lock.try_write()) {
    settle(key);
    co_return;
  }
  try {
    auto w = co_await state_lock.write();
    settle(key);
  } catch (const std::exception&) {
    // Cancelled: the gate goes with the next settle of the key.
  }
}

// Lets one open per key run at a time: record the request, pass the gate, look at what is there,
// then admit, open and install. True means that the key had neither a connection nor a saved
// session. `gate` is set as soon as the record has one, so the caller can settle the key after a
// throw.
asio::awaitable<bool> SessionPool::Impl::open_gated(std::string key, std::optional<std::string> wd,
                                                    std::vector<json::value> servers, std::optional<json::value> meta,
                                                    bool restore_only, std::shared_ptr<base::async::AsyncMutex>& gate) {
  if (closed->load()) throw detail::shutting_down();
  meta = strip_reserved_meta(std::move(meta));
  // An explicit directory goes before the one in the metadata. One that sanitize_working_dir()
  // refuses becomes absent; the open continues without it.
  std::optional<std::string> requested = wd ? wd : meta_working_dir(meta);
  if (requested) {
    auto safe = sanitize_working_dir(*requested);
    if (!safe)
      VLOG_WARN(kPoolTarget, "requested working directory refused, using the recorded or configured one",
                log::kv("thread_id", rk(key)));
    requested = std::move(safe);
  }

  // Recording the metadata and writing the credentials happen under one hold of this lock. Two
  // requests for a key could otherwise leave the record of one beside the files of the other.
  auto cl = credentials_lock(key);
  auto cg = co_await lock_credentials(cl);
  {
    auto w = co_await state_lock.write();
    // Checked before record(), which would insert a record for a key that has nothing to restore.
    if (restore_only) {
      auto* rec = find(key);
      if (!rec || (!rec->mapping && !rec->conn))
        throw SessionStartError::other(base::Error("No saved native session to restore"));
    }
    auto& rec = record(key);
    // A restore does not store its servers and metadata yet: a live session may still answer the
    // request as it is. For other opens, an empty server list or absent metadata means "not given"
    // and keeps what was recorded.
    if (!restore_only) {
      if (!servers.empty() && (!rec.mcp_servers || *rec.mcp_servers != servers)) rec.mcp_servers = servers;
      if (meta && (!rec.session_meta || *rec.session_meta != *meta)) rec.session_meta = *meta;
    }
    gate = get_or_insert_gate(rec);
  }
  // Without metadata the writer touches nothing: skip the blocking-pool hop.
  if (meta) {
    auto cred = co_await write_credentials(key, meta);
    if (cred.error) VLOG_WARN(kPoolTarget, "could not write session credentials", log::kv("error", *cred.error));
  }
  // Must be released before the wait at the gate. The open that holds the gate takes this same
  // lock in open_session(), so keeping it here would block both for ever.
  cg.unlock();

  // A second open of the key waits here through the whole agent start of the first, then finds the
  // installed connection and usually returns at once.
  auto gg = co_await gate->lock();
  SharedConnection conn;
  std::optional<std::string> saved;
  {
    auto r = co_await state_lock.read();
    if (auto* rec = find(key)) {
      conn = rec->conn;
      saved = rec->suspended;
    }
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
      // The session of a dead agent can still be restored by a new one. An id that is already
      // saved goes first.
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
    auto& rec = record(key);
    // Stored exactly as given, even an empty list, because the restore is to use the caller's
    // servers. open_session() reads them back from the record. The credentials lock is taken
    // before the state lock, as above.
    rec.mcp_servers = servers;
    if (meta) rec.session_meta = *meta;
  }

  // The permit stays in this frame until the install, so a throw from open_session() gives it
  // back.
  auto permit = co_await reserve_admission(key);
  auto opened = co_await open_session(key, requested, saved, found_connection, restore_only);

  Snapshot map_snap;
  std::optional<Snapshot> meta_snap;
  SharedConnection replaced;
  bool lost_race = false;
  {
    auto w = co_await state_lock.write();
    // A shutdown may have begun during the agent start. The state lock is released first, so that
    // stopping the new agent does not hold up the others.
    if (closed->load()) {
      w.unlock();
      opened.conn.reset();
      throw detail::shutting_down();
    }
    auto& rec = record(key);
    if (rec.conn) {
      // A dead connection found earlier is still in the record and is taken out here. One that is
      // alive or in use wins, and the agent just started is given up.
      auto g = rec.conn->lock.try_lock();
      if (!g || rec.conn->conn->alive()) {
        lost_race = true;
      } else {
        VLOG_WARN(kPoolTarget, "stale connection, rebuilding", log::kv("thread_id", rk(key)));
        g->unlock();
        // Only moved out here. Its release, which may stop an agent, waits until the state lock is
        // gone.
        replaced = std::exchange(rec.conn, nullptr);
        rec.drop_live();
      }
    }
    if (!lost_race) {
      auto& c = *opened.conn->conn;
      if (!opened.session_id.empty())
        rec.mapping = opened.session_id;
      else
        rec.mapping.reset();
      rec.suspended.reset();
      rec.permit = std::move(permit);
      rec.conn = opened.conn;
      if (auto h = c.steering_handle()) rec.steering = std::move(*h);
      rec.activity = c.activity();
      if (auto p = c.pgid()) rec.pgid = *p;
      // Kept outside the connection because a running turn holds the connection's lock, and a
      // cancel must be sent just then.
      if (!opened.session_id.empty()) rec.cancel = detail::CancelHandle{c.input_handle(), opened.session_id};
      if (opened.token) install_facade_token(rec, *opened.token);
      map_snap = snapshot_mapping();
      // A directory is recorded only when one was requested, and the first one recorded stays.
      // Sessions in the configured directory leave the saved metadata alone.
      if (requested) {
        if (!rec.working_dir) rec.working_dir = opened.working_dir;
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

// ----------------------------------------------------------------- cleanup

asio::awaitable<void> SessionPool::Impl::cleanup_idle(std::uint64_t ttl_secs) {
  // Works in three steps: copy the connections under the read lock, judge them without it, then
  // remove them under the write lock after checking that each is still its key's connection.
  const auto now = clock.now_steady();
  // A time-to-live beyond what the clock can go back means nothing is idle
  // long enough.
  SteadyTime cutoff = SteadyTime::min();
  {
    // The product can exceed 64 bits, hence the wider type; ticks are taken as nanoseconds. With
    // now at 5000 s and a time-to-live of 3600 s the cutoff is 1400 s, and a session last used
    // before that is idle. If the cutoff stays at the minimum, no last use lies before it.
    const __int128 at = static_cast<__int128>(now.time_since_epoch().count()) -
                        static_cast<__int128>(ttl_secs) * 1'000'000'000;
    if (at > static_cast<__int128>(SteadyTime::min().time_since_epoch().count()))
      cutoff = SteadyTime(SteadyTime::duration(static_cast<SteadyTime::rep>(at)));
  }
  // One entry per connection, copied under the read lock; cancel handles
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
    for (const auto& [k, rec] : records)
      if (rec.conn) list.push_back(Entry{k, rec.conn, rec.activity, rec.stop_time, rec.pgid});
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
      // The connection's lock is free, so no turn is running, and a flag that is still set is left
      // over from one that has ended.
      if (a && a->in_flight()) {
        a->set_in_flight(false);
        a->touch();
      }
      // Protection matters only for a live session past its time-to-live.
      bool victim = true;
      // A dead agent is removed however recently it was used.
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
    // From here on the lock is held by a turn, so the connection itself cannot be read. The
    // activity record has to tell whether the turn still moves.
    if (!a) continue;
    const auto age = a->age();
    const auto ppw = a->prompt_permission_wait_age();
    // Waiting for a permission answer excuses a long turn, but not beyond the same limit. With a
    // limit of 600 s and an age of 900 s, a permission wait of 100 s is not hung; one of 700 s is.
    const bool is_hung = a->in_flight() && age > hung_limit && (!ppw || *ppw > hung_limit);
    bool force;
    // While a turn is in flight, an ignored stop is reason enough too, even before the hung limit
    // is reached.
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
      if (auto* rec = find(key); rec && rec->cancel && rec->conn && rec->conn.get() == conn.get()) {
        input = rec->cancel->input;
        sid = rec->cancel->session_id;
      }
    }
    VLOG_WARN(kPoolTarget, "force-evicting hung session", log::kv("thread_id", rk(key)),
              log::kv("session_id", sid ? rk(*sid) : std::string()),
              log::kv("age_secs", std::chrono::duration_cast<std::chrono::seconds>(age).count()),
              log::kv("threshold_secs", settings.hung_after_secs), log::kv("reason", is_hung ? "hung" : "stop ignored"));
    // Spawned and not awaited, so the delay before the kill does not hold up the sweep. `conn` is
    // passed on as a weak pointer.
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
      VLOG_INFO(kPoolTarget, "cleaning up idle session", log::kv("thread_id", rk(v.key)));
      auto& rec = *find(v.key);
      rec.permit.reset();
      rec.drop_live();
      revoke_facade_token(rec);
      // Without a session id nothing can be restored, so the mapping, the directory and the
      // credentials go. With one the key stays restorable and keeps its directory.
      if (!v.session_id) {
        rec.mapping.reset();
        rec.working_dir.reset();
        forgotten.push_back(v.key);
      } else {
        rec.mapping = *v.session_id;
        rec.suspended = *v.session_id;
      }
      settle(v.key);
    }
    for (auto& [key, conn] : hung) {
      auto r = remove_if_same_handle(key, conn);
      if (r) {
        removed.push_back(std::move(r));
        auto& rec = *find(key);
        // Unlike an idle session, a hung one is not kept for a restore: its ids, directory,
        // servers and metadata are all cleared.
        purge_session_entries(rec);
        revoke_facade_token(rec);
        settle(key);
        forgotten.push_back(key);
      } else {
        VLOG_WARN(kPoolTarget, "hung session was replaced before eviction; maps untouched", log::kv("thread_id", rk(key)));
      }
    }
    map_snap = snapshot_mapping();
    meta_snap = snapshot_meta();
  }
  // All three lists share ownership of the connections, so each must be cleared before an agent
  // can stop. This runs after the state lock is released.
  idle.clear();
  hung.clear();
  removed.clear();  // last holders stop their agents
  co_await save_mapping(std::move(map_snap));
  co_await save_meta(std::move(meta_snap));
  if (!forgotten.empty()) co_await remove_credentials(std::move(forgotten));
}

// ----------------------------------------------------------------- reset, suspend, cancel

asio::awaitable<void> SessionPool::Impl::reset_session(std::string key) {
  // The cancel goes out before the records change, because the handle is cleared with them. A
  // failed write is logged and the reset goes on.
  std::optional<detail::CancelHandle> handle;
  {
    auto r = co_await state_lock.read();
    if (auto* rec = find(key)) handle = rec->cancel;
  }
  if (handle) {
    VLOG_INFO(kPoolTarget, "reset: sending session/cancel", log::kv("session_id", rk(handle->session_id)));
    try {
      co_await send_session_cancel(handle->input, handle->session_id, settings.timeouts.stdin_write);
    } catch (const std::exception& e) {
      VLOG_DEBUG(kPoolTarget, "reset: session/cancel not written", log::kv("error", e.what()));
    }
    handle.reset();
  }
  SharedConnection removed;
  std::optional<int> pgid;
  Snapshot map_snap, meta_snap;
  bool held = false;
  {
    auto w = co_await state_lock.write();
    if (auto* rec = find(key)) {
      held = true;
      if (rec->conn) {
        removed = std::exchange(rec->conn, nullptr);
        // Read now, as the purge below clears the record's live part.
        pgid = rec->pgid;
      }
      purge_session_entries(*rec);
      revoke_facade_token(*rec);
      settle(key);
      map_snap = snapshot_mapping();
      meta_snap = snapshot_meta();
    }
  }
  const bool had = removed != nullptr;
  if (removed) {
    // Made before the strong pointer goes. If that was the last one, the connection is destroyed
    // and the task finds nothing to do; if a turn still holds it, the task kills the group after
    // the delay.
    std::weak_ptr<PooledConnection> weak = removed;
    removed.reset();  // without a turn holding it, its stop runs now
    base::async::spawn(ex, kill_after_grace(pgid, std::move(weak), settings.timeouts.force_kill_delay),
                       "pool reset kill");
  }
  // A key the pool holds nothing of changes neither file: a closed session
  // that was never prompted costs no write (each is synced to disk).
  if (held) {
    co_await save_mapping(std::move(map_snap));
    co_await save_meta(std::move(meta_snap));
  }
  {
    std::vector<std::string> keys{key};
    co_await remove_credentials(std::move(keys));
  }
  // Thrown last, so a key without a live connection still has its saved session and credentials
  // removed first.
  if (!had) throw base::Error(fmt::format("no session for thread {}", rk(key)));
  VLOG_INFO(kPoolTarget, "session reset", log::kv("thread_id", rk(key)));
}

asio::awaitable<void> SessionPool::Impl::suspend_session(std::string key) {
  SharedConnection removed;
  std::optional<Snapshot> snap;
  {
    auto w = co_await state_lock.write();
    auto* rec = find(key);
    if (!rec || !rec->conn) co_return;
    // Taken out even when a turn is using it, so the next open starts another agent. The session
    // id can be read only under the connection's lock; without it the record is not marked as
    // suspended here.
    removed = std::exchange(rec->conn, nullptr);
    auto g = removed->lock.try_lock();
    std::optional<std::string> sid;
    if (g) {
      sid = removed->conn->session_id();
      g->unlock();
    }
    if (!g || !sid || sid->empty()) {
      settle(key);
      w.unlock();
      co_return;  // a turn keeps it; the stop runs when the turn lets go
    }
    VLOG_INFO(kPoolTarget, "agent lost its session, restoring it", log::kv("thread_id", rk(key)));
    suspend_entry(*rec, *sid);
    snap = snapshot_mapping();
  }
  co_await save_mapping(std::move(*snap));
  removed.reset();
}

// Unlike suspend_session(), this works while a turn holds the connection, and it kills the group
// directly. False means that there was no connection to stop.
asio::awaitable<bool> SessionPool::Impl::stop_unresponsive_session(std::string key) {
  SharedConnection removed;
  std::optional<Snapshot> snap;
  {
    auto w = co_await state_lock.write();
    auto* rec = find(key);
    if (!rec || !rec->conn) co_return false;
    // The turn holds the connection's lock: the session id comes from the
    // cancel handle, taken when the session was installed.
    std::optional<std::string> sid;
    if (rec->cancel && !rec->cancel->session_id.empty()) sid = rec->cancel->session_id;
    removed = std::exchange(rec->conn, nullptr);
    // Freed at once, so the replacement can be admitted while the old agent is still ending.
    rec->permit.reset();
    revoke_facade_token(*rec);
    if (sid) {
      suspend_entry(*rec, *sid);
    } else {
      rec->drop_live();
    }
    snap = snapshot_mapping();
    settle(key);
  }
  VLOG_WARN(kPoolTarget, "stopping an agent that ignored session/cancel; the next prompt restores its session",
            log::kv("thread_id", rk(key)));
  // Its turn still holds the connection: the stop cannot wait for the
  // turn's end, which is what it is for.
  removed->conn->kill_process_group();
  removed.reset();
  co_await save_mapping(std::move(*snap));
  co_return true;
}

asio::awaitable<void> SessionPool::Impl::cancel_session(std::string key) {
  std::optional<detail::CancelHandle> handle;
  {
    auto w = co_await state_lock.write();
    const auto now = clock.now_steady();
    auto& rec = record(key);
    // Recorded before the check for a handle, so the time is kept even for a key that has no
    // session to cancel.
    rec.cancel_time = now;
    if (rec.activity) {
      auto& a = *rec.activity;
      const auto age = a.age();
      SteadyTime last = now;
      const auto age_ticks = std::chrono::duration_cast<SteadyTime::duration>(age).count();
      // Subtracting a very large age could fall below what the clock can hold; the last activity
      // then counts as now.
      if (now.time_since_epoch().count() > std::numeric_limits<SteadyTime::rep>::min() + age_ticks) last = now - age;
      // Keeps the time of the first stop since the last activity, so repeated cancels do not
      // extend the agent's grace. With activity at 40 and a stop at 50, a cancel at 60 keeps 50;
      // had there been activity at 55, it would become 60.
      if (!rec.stop_time || *rec.stop_time < last) rec.stop_time = now;
      if (a.in_flight()) {
        a.state().operation("cancelling");
      } else {
        auto snap = a.state().snapshot();
        const auto* s = snap.is_object() ? snap.as_object().if_contains("state") : nullptr;
        // Outside a turn only a state of "active" is changed; other states stay as they are.
        if (s && s->is_string() && s->as_string() == "active") a.state().operation("cancelling");
      }
    }
    handle = rec.cancel;
  }
  if (!handle) throw base::Error(fmt::format("no session for thread {}", rk(key)));
  VLOG_INFO(kPoolTarget, "sending session/cancel", log::kv("session_id", rk(handle->session_id)));
  // Written after the state lock is released. Here a failed write reaches the caller, where
  // reset_session() only logs it.
  co_await send_session_cancel(handle->input, handle->session_id, settings.timeouts.stdin_write);
}

// ----------------------------------------------------------------- shutdown

asio::awaitable<void> SessionPool::Impl::shutdown() {
  // From here on no agent starts (opens already past admission stop at
  // their install step), so no agent outlives the exit.
  closed->store(true);
  if (spare) co_await detail::close_spare(spare, settings.timeouts.shutdown_wait);
  std::vector<std::pair<std::string, SharedConnection>> list;
  std::map<std::string, std::string> ids;
  {
    auto r = co_await state_lock.read();
    for (const auto& [k, rec] : records) {
      if (!rec.conn) continue;
      list.emplace_back(k, rec.conn);
      // A first guess at the id, for connections whose lock cannot be had in time. Where it can,
      // the connection's own id replaces this one below.
      if (rec.cancel)
        ids[k] = rec.cancel->session_id;
      else if (rec.mapping)
        ids[k] = *rec.mapping;
    }
  }
  // Busy connections get one shared deadline; a turn may otherwise last
  // half an hour and the map would never be written.
  const auto deadline = std::chrono::steady_clock::now() + settings.timeouts.shutdown_wait;
  std::vector<SharedConnection> held;
  for (auto& [key, conn] : list) {
    std::optional<base::async::AsyncMutex::Guard> g = conn->lock.try_lock();
    if (!g) {
      // What is left of the shared time. With 10 s in all, if the first busy connection takes 7,
      // the next can wait 3; once the time is used up, the remaining ones get just the try above.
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
      auto& rec = record(k);
      rec.mapping = sid;
      rec.suspended = sid;
    }
    snap = snapshot_mapping();
  }
  // Saved before the agents are stopped, so the sessions can be restored even if the exit is cut
  // short from here on.
  co_await save_mapping(std::move(snap));
  std::size_t count = 0;
  std::vector<SharedConnection> dropped;
  {
    auto w = co_await state_lock.write();
    for (auto it = records.begin(); it != records.end();) {
      auto& rec = it->second;
      if (rec.conn) {
        ++count;
        // Moved out, so the agents stop after the state lock is released and not while it is held.
        dropped.push_back(std::exchange(rec.conn, nullptr));
      }
      rec.permit.reset();
      rec.drop_live();
      it = rec.empty() ? records.erase(it) : std::next(it);
    }
  }
  // A turn still shares ownership of these, so dropping the pool's pointers would not stop their
  // agents. Their groups are killed directly.
  for (auto& c : held) c->conn->kill_process_group();
  held.clear();
  dropped.clear();
  VLOG_INFO(kPoolTarget, "pool shutdown complete", log::kv("count", count));
}

// ----------------------------------------------------------------- SessionPool

SessionPool::SessionPool(asio::any_io_executor ex, PoolSettings settings)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(settings))) {
  impl_->load_state();
}

SessionPool::~SessionPool() = default;

SessionPool& SessionPool::with_prewarm(bool prewarm) {
  if (!prewarm) return *this;
  // The spare is given the pool's own `closed` flag, and shutdown() closes it before dealing with
  // the sessions.
  impl_->spare = detail::make_spare(impl_->ex, impl_->settings, impl_->closed);
  return *this;
}

SessionPool& SessionPool::with_facade_sessions(std::shared_ptr<SessionTokenRegistrar> registrar,
                                               std::optional<std::string> facade_url, FacadeConfigWriter writer) {
  // open_session() mints tokens only when all three are present. They are not guarded by the state
  // lock, so set them before the first session is opened.
  impl_->registrar = std::move(registrar);
  impl_->facade_url = std::move(facade_url);
  impl_->facade_writer = std::move(writer);
  return *this;
}

asio::awaitable<bool> SessionPool::get_or_restore(std::string key, std::optional<std::string> working_dir,
                                                  std::vector<json::value> mcp_servers, std::optional<json::value> meta,
                                                  bool restore_only) {
  // The coroutine holds its own pointer to the implementation, so that stays alive across
  // suspensions even if the pool object is destroyed. The methods below do the same.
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
    // Reduces the typed failure to its text and causes, so callers see a plain error without a
    // kind. Other exceptions pass through unchanged.
    failure = base::Error(e.message(), e.causes());
  }
  if (failure) throw *failure;
}

asio::awaitable<void> SessionPool::cleanup_idle(std::uint64_t ttl_secs) {
  auto im = impl_;
  try {
    co_await im->cleanup_idle(ttl_secs);
  } catch (const std::exception& e) {
    // A failed sweep ends as this log line and does not reach the caller; the memory release below
    // still runs.
    VLOG_WARN(kPoolTarget, "idle cleanup failed", log::kv("error", e.what()));
  }
  // What the evicted sessions held goes back to the system, not only to malloc.
  base::async::release_free_memory();
}

asio::awaitable<void> SessionPool::reset_session(std::string key) {
  auto im = impl_;
  co_await im->reset_session(std::move(key));
  // A closed session's agent connection and its buffers are gone now.
  base::async::release_free_memory();
}

asio::awaitable<void> SessionPool::suspend_session(std::string key) {
  auto im = impl_;
  co_await im->suspend_session(std::move(key));
}

asio::awaitable<bool> SessionPool::stop_unresponsive_session(std::string key) {
  auto im = impl_;
  co_return co_await im->stop_unresponsive_session(std::move(key));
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

}  // namespace velmar::core::acp
