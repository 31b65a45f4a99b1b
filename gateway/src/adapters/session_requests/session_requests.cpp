#include "gateway/src/adapters/session_requests/session_requests.hpp"

#include <chrono>

namespace velmar::gateway::adapters::session_requests {

namespace json = boost::json;

std::uint64_t now_ms(const base::time::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_system().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

namespace {

std::uint64_t expires_at(const json::object& record) {
  const auto* v = record.if_contains("expiresAt");
  if (!v) return 0;
  if (const auto* u = v->if_uint64()) return *u;
  if (const auto* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return 0;
}

json::object cancel_decision(const json::object& record, std::uint64_t now) {
  json::value kind = nullptr;
  if (const auto* wait = record.if_contains("wait"); wait && wait->is_object()) {
    if (const auto* k = wait->as_object().if_contains("kind")) kind = *k;
  }
  json::object payload;
  payload["approved"] = false;
  payload["cancelled"] = true;
  payload["decision"] = "rejected";
  payload["reason"] = "runtime_cancelled";
  json::object decision;
  decision["kind"] = std::move(kind);
  decision["payload"] = std::move(payload);
  decision["resolvedAt"] = now;
  return decision;
}

}  // namespace

SessionRequests::SessionRequests() : SessionRequests(base::time::real_clock()) {}
SessionRequests::SessionRequests(const base::time::Clock& clock) : clock_(&clock) {}

void SessionRequests::drop_expired_locked(std::map<std::string, json::object, std::less<>>& waits,
                                          std::uint64_t now) {
  for (auto it = waits.begin(); it != waits.end();) {
    if (expires_at(it->second) <= now) {
      it = waits.erase(it);
    } else {
      ++it;
    }
  }
}

std::variant<json::object, std::string> SessionRequests::handle(std::string_view, const json::object&) {
  return std::string(kRequestsUnavailable);
}

void SessionRequests::open(std::string_view session) {
  std::lock_guard waits(waits_mu_);
  std::lock_guard closed(closed_mu_);
  if (const auto it = closed_.find(session); it != closed_.end()) closed_.erase(it);
}

void SessionRequests::cancel_pending(std::string_view session) {
  std::lock_guard waits(waits_mu_);
  {
    std::lock_guard closed(closed_mu_);
    closed_.emplace(session);
  }
  const auto it = waits_.find(session);
  if (it == waits_.end()) return;
  for (auto& [id, record] : it->second) {
    const auto* decision = record.if_contains("decision");
    if (decision && !decision->is_null()) continue;
    record["decision"] = cancel_decision(record, now_ms(*clock_));
  }
}

std::vector<json::value> SessionRequests::pending(std::string_view session) {
  std::lock_guard lock(waits_mu_);
  std::vector<json::value> out;
  const auto it = waits_.find(session);
  if (it == waits_.end()) return out;
  drop_expired_locked(it->second, now_ms(*clock_));
  for (const auto& [id, record] : it->second) {
    const auto* decision = record.if_contains("decision");
    if (decision && !decision->is_null()) continue;
    if (const auto* wait = record.if_contains("wait")) out.push_back(*wait);
  }
  return out;
}

bool SessionRequests::is_closed(std::string_view session) const {
  std::lock_guard lock(closed_mu_);
  return closed_.find(session) != closed_.end();
}

void SessionRequests::insert_wait(std::string_view session, std::string wait_id, json::object wait) {
  std::lock_guard lock(waits_mu_);
  json::object record;
  record["decision"] = nullptr;
  record["expiresAt"] = now_ms(*clock_) + kWaitLifeMs;
  record["wait"] = std::move(wait);
  waits_[std::string(session)][std::move(wait_id)] = std::move(record);
}

}  // namespace velmar::gateway::adapters::session_requests
