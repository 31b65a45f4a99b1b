#include "gateway/src/adapters/session_automation/session_automation.hpp"

#include <boost/json/array.hpp>

namespace velmar::gateway::adapters::session_automation {

namespace json = boost::json;

bool SessionAutomation::enabled(std::string_view session) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(session);
  return it != entries_.end() && it->second.context.has_value();
}

json::object SessionAutomation::snapshot(std::string_view session) const {
  std::lock_guard lock(mu_);
  json::object o;
  const auto it = entries_.find(session);
  if (it == entries_.end()) {
    o["error"] = nullptr;
    o["pending"] = json::array();
    o["running"] = false;
    return o;
  }
  const auto& a = it->second;
  o["blockedOn"] = a.blocked_on ? json::value(*a.blocked_on) : json::value(nullptr);
  o["error"] = a.error ? json::value(*a.error) : json::value(nullptr);
  json::array pending;
  for (const auto& p : a.pending) pending.emplace_back(p);
  o["pending"] = std::move(pending);
  o["running"] = a.running;
  return o;
}

void SessionAutomation::blocked_on(std::string_view session, std::uint64_t generation,
                                   std::optional<std::string> reason) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(session);
  if (it != entries_.end() && it->second.generation == generation) it->second.blocked_on = std::move(reason);
}

void SessionAutomation::observe_provider_epoch(std::string_view session, std::optional<std::string> epoch) {
  if (!epoch) return;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(session);
  if (it == entries_.end()) return;
  auto& a = it->second;
  if (a.provider_epoch && *a.provider_epoch != *epoch) {
    if (!a.pending.empty()) a.error = "Provider replaced before automatic continuation";
    a.pending.clear();
    a.tasks.clear();
    a.seen.clear();
    a.scheduled = false;
    a.running = false;
    ++a.generation;
  }
  a.provider_epoch = std::move(*epoch);
}

void SessionAutomation::cancel_locked(std::string_view session) {
  const auto it = entries_.find(session);
  if (it == entries_.end()) return;
  auto& a = it->second;
  a.cancelled = true;
  a.pending.clear();
  for (const auto& [task, recorded] : a.tasks) {
    a.seen.insert(task + ":" + (recorded.second ? *recorded.second : recorded.first));
  }
  a.tasks.clear();
  a.blocked_on.reset();
  ++a.generation;
  a.scheduled = false;
  a.running = false;
}

void SessionAutomation::cancel(std::string_view session) {
  std::lock_guard lock(mu_);
  cancel_locked(session);
}

std::optional<std::string> SessionAutomation::dispatch(std::string_view session,
                                                       std::optional<std::uint64_t> resume_generation,
                                                       std::optional<Context> context, std::string_view event_id,
                                                       const DispatchAction& action) {
  std::lock_guard lock(mu_);
  if (resume_generation) {
    const auto it = entries_.find(session);
    if (it == entries_.end() || it->second.generation != *resume_generation || !it->second.scheduled) {
      return std::string("Runtime continuation cancelled");
    }
  }
  if (auto failure = action()) return failure;
  if (context) {
    auto it = entries_.find(session);
    if (it == entries_.end()) it = entries_.emplace(std::string(session), Automation{}).first;
    auto& a = it->second;
    a.context = std::move(*context);
    a.events.emplace(event_id);
    if (!resume_generation) a.cancelled = false;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> SessionAutomation::generation(std::string_view session) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(session);
  if (it == entries_.end()) return std::nullopt;
  return it->second.generation;
}

void observe_runtime_reply(const lib::AppState&, const schema::GatewayReply&, const AcceptedReply&) {}

}  // namespace velmar::gateway::adapters::session_automation
