// What the session pool tells about its keys (liveness, execution snapshots,
// the view for tests and status pages, its settings), and the access of
// turns, commands and hooks to a key's connection and metadata.
#include <algorithm>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "core/src/acp/pool_impl.hpp"

namespace velmar::core::acp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::time::SteadyTime;

// A suspended or mapped session counts as alive without a connection. When the connection's lock
// is already taken, the answer is true without waiting, because somebody is using the agent right
// now, and waiting here would hold the state lock for as long as that use lasts. The agent itself
// is asked just when its lock is free.
asio::awaitable<bool> SessionPool::session_alive(std::string key) {
  auto im = impl_;
  auto r = co_await im->state_lock.read();
  const auto* rec = im->find(key);
  if (!rec) co_return false;
  if (rec->suspended || rec->mapping) co_return true;
  if (rec->conn) {
    // The guard must stay in scope until alive() has returned, so that no turn starts on the
    // connection in between.
    auto g = rec->conn->lock.try_lock();
    if (!g) co_return true;
    co_return rec->conn->conn->alive();
  }
  co_return false;
}

// ----------------------------------------------------------------- access

asio::awaitable<ConnectionLease> SessionPool::lease_connection(std::string key) {
  // The pool's state is reached through this local copy, so nothing after a suspension depends on
  // the SessionPool object itself.
  auto im = impl_;
  SharedConnection c;
  {
    // The state lock covers the lookup alone. The wait for the connection's lock can last a whole
    // turn, and holding the state lock through it would block writers of the records for other
    // keys too.
    auto r = co_await im->state_lock.read();
    if (auto* p = im->connection_of(key)) c = *p;
  }
  if (!c) throw base::Error(fmt::format("no connection for thread {}", detail::rk(key)));
  auto g = co_await c->lock.lock();
  // The lock lives inside the shared connection, so the lease takes both: the pointer keeps the
  // lock's memory valid while the guard holds it.
  co_return ConnectionLease(std::move(c), std::move(g));
}

// The bound is inclusive: a cancel stamped exactly at since counts. A key with no record or no
// cancel time gives false.
asio::awaitable<bool> SessionPool::stopped_since(std::string key, SteadyTime since) {
  auto im = impl_;
  auto r = co_await im->state_lock.read();
  const auto* rec = im->find(key);
  co_return rec && rec->cancel_time && *rec->cancel_time >= since;
}

// The lease lives until the usage call has finished, so the request waits for a running turn and
// keeps the next one out. A key without a connection throws from lease_connection.
asio::awaitable<UsageReport> SessionPool::get_usage(std::string key) {
  auto lease = co_await lease_connection(std::move(key));
  co_return co_await lease.connection().get_usage();
}

// Takes the update out of the metadata under the write lock, so of two concurrent callers one gets
// the text and the other nullopt. A caller that could not deliver it hands it back through
// return_instructions_update.
asio::awaitable<std::optional<std::string>> SessionPool::take_instructions_update(std::string key) {
  auto im = impl_;
  auto w = co_await im->state_lock.write();
  auto* rec = im->find(key);
  if (!rec || !rec->session_meta || !rec->session_meta->is_object()) co_return std::nullopt;
  auto& obj = rec->session_meta->as_object();
  auto m = obj.find("tarkel-ext/instructionsUpdate");
  if (m == obj.end()) co_return std::nullopt;
  std::optional<std::string> out;
  // A value that is not a string is erased as well, but the caller gets nullopt for it.
  if (m->value().is_string()) out = std::string(m->value().as_string());
  obj.erase(m);
  co_return out;
}

asio::awaitable<void> SessionPool::return_instructions_update(std::string key, std::string update) {
  auto im = impl_;
  auto w = co_await im->state_lock.write();
  // A session forgotten meanwhile has no metadata to carry it.
  auto* rec = im->find(key);
  if (!rec || !rec->session_meta || !rec->session_meta->is_object()) co_return;
  auto& obj = rec->session_meta->as_object();
  // An update that arrived after the take is newer, so it stays and the returned one is dropped.
  if (!obj.contains("tarkel-ext/instructionsUpdate")) obj["tarkel-ext/instructionsUpdate"] = update;
}

// ----------------------------------------------------------------- introspection

asio::awaitable<json::object> SessionPool::execution_snapshot(std::string key) {
  auto im = impl_;
  auto r = co_await im->state_lock.read();
  const auto* rec = im->find(key);
  bool loading = false;
  // A gate that cannot be locked is held by somebody, which is read as loading. The trial guard is
  // a temporary and is released at the end of this statement, so the probe does not keep the gate.
  if (rec && rec->gate) loading = !rec->gate->try_lock().has_value();
  if (rec && rec->activity) {
    auto& a = *rec->activity;
    auto snap = a.state().snapshot();
    json::object out = snap.is_object() ? std::move(snap.as_object()) : json::object{};
    out["steeringSupported"] = rec->steering.has_value();
    out["activityPhase"] = a.wait_phase();
    // A turn in flight outranks loading: the operation from the activity's own snapshot is then
    // left as it is.
    if (loading && !a.in_flight()) out["operation"] = "loading";
    co_return out;
  }
  // Without an activity there is no state to report, so a held gate gives "unknown" and a free or
  // absent one gives "dormant".
  if (loading) co_return json::object{{"operation", "loading"}, {"state", "unknown"}};
  co_return json::object{{"state", "dormant"}};
}

asio::awaitable<std::vector<std::string>> SessionPool::execution_session_keys() {
  auto im = impl_;
  std::vector<std::string> out;
  {
    auto r = co_await im->state_lock.read();
    // Records are in key order: the list comes out sorted and unique.
    for (const auto& [k, rec] : im->records)
      if (rec.activity || rec.gate) out.push_back(k);
  }
  co_return out;
}

asio::awaitable<bool> SessionPool::has_active_session(std::string key) {
  auto im = impl_;
  auto r = co_await im->state_lock.read();
  const auto* rec = im->find(key);
  // Unlike session_alive, this does not ask the agent: a connection whose process has died still
  // counts here until it leaves the record.
  co_return rec && (rec->suspended || rec->mapping || rec->conn);
}

// One read lock spans the whole walk, so the lists agree with each other: a key seen in two of
// them had both parts at the same moment.
asio::awaitable<PoolView> SessionPool::view() {
  auto im = impl_;
  auto r = co_await im->state_lock.read();
  PoolView v;
  for (const auto& [k, rec] : im->records) {
    if (rec.conn) v.connections.push_back(k);
    if (rec.permit) v.permits.push_back(k);
    if (rec.cancel) v.cancel_handles.push_back(k);
    if (rec.steering) v.steering.push_back(k);
    if (rec.activity) v.activity.push_back(k);
    if (rec.facade_token) v.facade_tokens.push_back(k);
    if (rec.gate) v.gates.push_back(k);
    // The records come in ascending key order, so the end is the right hint for each insertion and
    // no search of the target map is needed.
    if (rec.pgid) v.process_groups.emplace_hint(v.process_groups.end(), k, *rec.pgid);
    if (rec.suspended) v.suspended.emplace_hint(v.suspended.end(), k, *rec.suspended);
    if (rec.mapping) v.mapping.emplace_hint(v.mapping.end(), k, *rec.mapping);
    if (rec.working_dir) v.working_dirs.emplace_hint(v.working_dirs.end(), k, *rec.working_dir);
    if (rec.mcp_servers) v.mcp_servers.emplace_hint(v.mcp_servers.end(), k, *rec.mcp_servers);
    if (rec.session_meta) v.session_meta.emplace_hint(v.session_meta.end(), k, *rec.session_meta);
    if (rec.cancel_time) v.cancel_times.emplace_hint(v.cancel_times.end(), k, *rec.cancel_time);
    if (rec.stop_time) v.stop_times.emplace_hint(v.stop_times.end(), k, *rec.stop_time);
  }
  v.records = im->records.size();
  v.free_permits = im->admission.available_approx();
  co_return v;
}

// These getters take no lock and do not suspend. The references they return point into the pool's
// state and must not outlive it.
const base::time::Clock& SessionPool::clock() const noexcept { return impl_->clock; }
const fs::path& SessionPool::mapping_path() const noexcept { return impl_->mapping_path; }
const fs::path& SessionPool::meta_path() const noexcept { return impl_->meta_path; }
const fs::path& SessionPool::credentials_root() const noexcept { return impl_->credentials_root; }
std::uint64_t SessionPool::max_sessions() const noexcept { return impl_->settings.max_sessions; }
std::uint64_t SessionPool::hung_after_secs() const noexcept { return impl_->settings.hung_after_secs; }
// Tells whether the spare mechanism is set up, not whether an agent is ready: the slot may still
// be empty while a refill runs.
bool SessionPool::has_spare() const noexcept { return impl_->spare != nullptr; }

}  // namespace velmar::core::acp
