/*
 * Answers client operations on waits and lets the gateway close a session and cancel what is
 * undecided. `handle` checks the common members, takes the waits lock and passes on to
 * `handle_locked`, which sweeps expired waits before it acts on the session's map. `waits_` owns
 * the records and `expiry_` holds views of its keys, so an index entry has to go before the map
 * node it points into. Where both locks are needed, the waits lock comes first.
 */
#include "gateway/src/adapters/session_requests/session_requests.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <boost/json/serializer.hpp>

namespace velmar::gateway::adapters::session_requests {

namespace json = boost::json;

std::uint64_t now_ms(const base::time::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_system().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

namespace {

constexpr std::array<std::string_view, 5> kKinds{
    {"plan", "client-tool", "permission-grant", "agent-permission", "authorization-rule"}};

// The member, or null when absent.
const json::value& member(const json::object& object, std::string_view key) {
  // One shared null stands in for an absent member, so callers can chain `if_string` or compare
  // without a check. An absent member and an explicit null look the same.
  static const json::value absent;
  const auto* v = object.if_contains(key);
  return v ? *v : absent;
}

// A "userId" or "waitId" of 1 to 128 bytes.
std::optional<std::string_view> id_param(const json::object& params, std::string_view key) {
  // The returned view points into `params` and is valid only as long as that object.
  const auto* s = member(params, key).if_string();
  if (!s || s->empty() || s->size() > kMaxIdBytes) return std::nullopt;
  return std::string_view(*s);
}

bool is_text(const json::value& v, std::string_view text) { return v.is_string() && v.get_string() == text; }

bool is_kind(const json::value& v) {
  return v.is_string() && std::find(kKinds.begin(), kKinds.end(), std::string_view(v.get_string())) != kKinds.end();
}

// Whether the compact JSON text of `value` is at most `limit` bytes, counted
// a buffer at a time.
bool fits(const json::value& value, std::size_t limit) {
  // Stops at the first chunk that passes the limit, so an oversized value is never serialized to
  // its end. Text of exactly `limit` bytes fits.
  json::serializer writer;
  writer.reset(&value);
  std::array<char, 4096> buffer{};
  std::size_t total = 0;
  while (!writer.done()) {
    total += writer.read(buffer.data(), buffer.size()).size();
    if (total > limit) return false;
  }
  return true;
}

// Has the two members that "resolve" also sets, `kind` from the wait and `resolvedAt`. Being
// non-null, it marks the wait as decided.
json::object cancel_decision(const json::object& wait, std::uint64_t now) {
  json::object payload;
  payload["approved"] = false;
  payload["cancelled"] = true;
  payload["decision"] = "rejected";
  payload["reason"] = "runtime_cancelled";
  json::object decision;
  decision["kind"] = member(wait, "kind");
  decision["payload"] = std::move(payload);
  decision["resolvedAt"] = now;
  return decision;
}

json::object one(std::string_view key, json::value value) {
  json::object out;
  out[key] = std::move(value);
  return out;
}

// Two nulls mean no such wait for this user; a wait with a null decision is still undecided.
json::object read_result(json::value wait, json::value decision) {
  json::object out;
  out["decision"] = std::move(decision);
  out["wait"] = std::move(wait);
  return out;
}

}  // namespace

SessionRequests::SessionRequests() : SessionRequests(base::time::real_clock()) {}
SessionRequests::SessionRequests(const base::time::Clock& clock) : clock_(&clock) {}

// The index entry goes first because its key is looked up through strings that the map erase
// destroys. May leave the session with no waits, which the caller then has to remove.
SessionRequests::Waits::iterator SessionRequests::erase_locked(Sessions::iterator session, Waits::iterator wait) {
  expiry_.erase(Expiry{wait->second.expires_at, session->first, wait->first});
  return session->second.erase(wait);
}

void SessionRequests::sweep_locked(std::uint64_t now) {
  // The index is ordered by time, so the loop ends at the first wait still alive: at 1000, entries
  // for 900 and 1000 go and 1001 stays. The lookups need no end check because each index entry has
  // its wait.
  while (!expiry_.empty() && std::get<0>(*expiry_.begin()) <= now) {
    const auto first = expiry_.begin();
    const auto session = waits_.find(std::get<1>(*first));
    const auto wait = session->second.find(std::get<2>(*first));
    // Both iterators are found before this, as the entry holds the keys to find them by.
    expiry_.erase(first);
    session->second.erase(wait);
    if (session->second.empty()) waits_.erase(session);
  }
}

bool SessionRequests::drop_expired_locked(Sessions::iterator session, std::uint64_t now) {
  for (auto w = session->second.begin(); w != session->second.end();) {
    w = w->second.expires_at <= now ? erase_locked(session, w) : std::next(w);
  }
  if (!session->second.empty()) return true;
  waits_.erase(session);
  return false;
}

void SessionRequests::store_locked(Sessions::iterator session, std::string wait_id, json::object wait,
                                   std::uint64_t now) {
  const auto [w, fresh] = session->second.try_emplace(std::move(wait_id));
  // A replaced wait's old index entry must go while its old expiry is still known; left behind, it
  // would make a later sweep remove the renewed wait too early.
  if (!fresh) expiry_.erase(Expiry{w->second.expires_at, session->first, w->first});
  w->second = Record{std::move(wait), nullptr, now + kWaitLifeMs};
  // The views are taken from the map's own keys, which stay in place while their nodes live, and
  // not from the arguments.
  expiry_.emplace(w->second.expires_at, session->first, w->first);
}

std::variant<json::object, std::string> SessionRequests::handle(std::string_view session, const json::object& params) {
  const auto* operation = member(params, "operation").if_string();
  if (!operation) return std::string("Missing operation");
  const auto user = id_param(params, "userId");
  if (!user) return std::string("Invalid userId");
  std::lock_guard lock(waits_mu_);
  return handle_locked(session, *operation, *user, params);
}

std::variant<json::object, std::string> SessionRequests::handle_locked(std::string_view session,
                                                                      std::string_view operation,
                                                                      std::string_view user,
                                                                      const json::object& params) {
  if (operation == "register") {
    // The closed lock is dropped after the check, but the waits lock stays held, so
    // `cancel_pending` cannot close the session between this check and the store.
    std::lock_guard closed(closed_mu_);
    if (closed_.find(session) != closed_.end()) return std::string("Runtime request owner was cancelled");
  }
  // One reading serves the sweep, the new expiry and `resolvedAt`.
  const auto now = now_ms(*clock_);
  sweep_locked(now);
  auto it = waits_.find(session);
  // Only "register" creates a session entry; the others get the answer for "no waits", before
  // `waitId` is looked at. The capacity check follows the sweep, so expired sessions do not count
  // towards it.
  if (it == waits_.end()) {
    if (operation == "resolve") return one("resolved", false);
    if (operation == "expire") return one("ok", true);
    if (operation == "list") return one("waits", json::array());
    if (operation == "read") return read_result(nullptr, nullptr);
    if (operation != "register") return std::string("Unknown request operation");
    if (waits_.size() >= kMaxSessionsWithWaits) return std::string("Runtime request capacity reached");
    it = waits_.emplace(std::string(session), Waits{}).first;
  }
  auto& waits = it->second;
  // Another user's wait is treated as missing: "read" gives nulls, "resolve" gives false, and
  // "expire" leaves it alone but still answers ok.
  const auto mine = [&](const Record& r) { return is_text(member(r.wait, "userId"), user); };
  if (operation == "list") {
    json::array listed;
    for (const auto& [id, record] : waits) {
      if (mine(record) && record.decision.is_null()) listed.push_back(record.wait);
    }
    return one("waits", std::move(listed));
  }
  const auto wait_id = id_param(params, "waitId");
  // The branches below set `out` rather than return, so that the removal of an empty session at
  // the end runs for each of them.
  std::variant<json::object, std::string> out;
  if (!wait_id) {
    out = std::string("Invalid waitId");
  } else if (operation == "read") {
    const auto w = waits.find(*wait_id);
    out = w != waits.end() && mine(w->second) ? read_result(w->second.wait, w->second.decision)
                                              : read_result(nullptr, nullptr);
  } else if (operation == "expire") {
    if (const auto w = waits.find(*wait_id); w != waits.end() && mine(w->second)) erase_locked(it, w);
    out = one("ok", true);
  } else if (operation == "resolve") {
    const auto w = waits.find(*wait_id);
    // The first decision stands; a later "resolve" gets false, even if its own decision is
    // malformed.
    if (w == waits.end() || !mine(w->second) || !w->second.decision.is_null()) {
      out = one("resolved", false);
    } else if (const auto* given = member(params, "decision").if_object(); !given || !fits(*given, kMaxDecisionBytes)) {
      out = std::string("Invalid decision");
    } else {
      // `kind` and `resolvedAt` are set after the copy and override the client's: a decision sent
      // with kind "x" for a "plan" wait is stored as "plan". The size limit applies to the
      // decision as sent.
      json::object decision = *given;
      decision["kind"] = member(w->second.wait, "kind");
      decision["resolvedAt"] = now;
      w->second.decision = std::move(decision);
      out = one("resolved", true);
    }
  } else if (operation == "register") {
    const auto* wait = member(params, "wait").if_object();
    // The ids inside the descriptor must match those of the request, since `mine` later judges
    // ownership by the descriptor's `userId`.
    if (!wait || !is_text(member(*wait, "userId"), user) || !is_text(member(*wait, "waitId"), *wait_id) ||
        !is_kind(member(*wait, "kind"))) {
      out = std::string("Invalid blocking request");
    } else if (const auto w = waits.find(*wait_id); w != waits.end()) {
      // Repeating a registration returns the stored wait without renewing its expiry or touching
      // its decision. Four members make up the identity, and one absent on both sides counts as
      // equal. Because this comes before the limit, a repeat still works with 256 waits.
      const auto same = [&](std::string_view key) { return member(w->second.wait, key) == member(*wait, key); };
      if (same("userId") && same("sessionId") && same("kind") && same("ref")) {
        out = one("wait", w->second.wait);
      } else {
        out = std::string("Request identity conflict");
      }
    } else if (waits.size() >= kMaxWaitsPerSession) {
      out = std::string("Too many outstanding requests");
    } else {
      store_locked(it, std::string(*wait_id), *wait, now);
      out = one("wait", *wait);
    }
  } else {
    out = std::string("Unknown request operation");
  }
  // An "expire" of the last wait, or a "register" refused after the map was
  // made for it.
  if (waits.empty()) waits_.erase(it);
  return out;
}

void SessionRequests::open(std::string_view session) {
  // The waits lock keeps this from running between the closing and the deciding steps of
  // `cancel_pending`.
  std::lock_guard waits(waits_mu_);
  std::lock_guard closed(closed_mu_);
  if (const auto it = closed_.find(session); it != closed_.end()) closed_.erase(it);
}

void SessionRequests::cancel_pending(std::string_view session) {
  std::lock_guard waits(waits_mu_);
  {
    std::lock_guard closed(closed_mu_);
    // Closes the session even when it has no waits; closing it twice changes nothing.
    closed_.emplace(session);
  }
  const auto it = waits_.find(session);
  if (it == waits_.end()) return;
  for (auto& [id, record] : it->second) {
    // The wait stays in the map with its expiry unchanged, so its user can still "read" the
    // cancellation until then.
    if (record.decision.is_null()) record.decision = cancel_decision(record.wait, now_ms(*clock_));
  }
}

std::vector<json::value> SessionRequests::pending(std::string_view session) {
  std::lock_guard lock(waits_mu_);
  std::vector<json::value> out;
  const auto it = waits_.find(session);
  // When `drop_expired_locked` returns false it has erased the session, and `it` must not be used
  // again.
  if (it == waits_.end() || !drop_expired_locked(it, now_ms(*clock_))) return out;
  for (const auto& [id, record] : it->second) {
    if (record.decision.is_null()) out.emplace_back(record.wait);
  }
  return out;
}

bool SessionRequests::is_closed(std::string_view session) const {
  // Takes only the closed lock, so it need not wait for a long operation on the waits.
  std::lock_guard lock(closed_mu_);
  return closed_.find(session) != closed_.end();
}

// Ignores the closed set and both capacity limits, and replaces a wait of the same id with an
// undecided one with a full life. The descriptor needs a `userId`, or no client operation will
// match it.
void SessionRequests::insert_wait(std::string_view session, std::string wait_id, json::object wait) {
  std::lock_guard lock(waits_mu_);
  auto it = waits_.find(session);
  if (it == waits_.end()) it = waits_.emplace(std::string(session), Waits{}).first;
  store_locked(it, std::move(wait_id), std::move(wait), now_ms(*clock_));
}

}  // namespace velmar::gateway::adapters::session_requests
