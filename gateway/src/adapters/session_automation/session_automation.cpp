/*
 * Tracks the background tasks an agent leaves running in a session and turns their completions
 * into items for a continuation prompt. `dispatch` creates the record and notes which turns belong
 * to it; `observe_update` then matches starts with completions and hands out a generation when a
 * continuation task is due. That task passes the generation back through `begin_cycle`,
 * `start_running` and `finish_running`. A cancel or a changed provider epoch raises the
 * generation, which turns the late steps of an older task into no-ops. The records are guarded by
 * one mutex, the starting of tasks by another.
 */
#include "gateway/src/adapters/session_automation/session_automation.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace velmar::gateway::adapters::session_automation {

namespace json = boost::json;

namespace {

std::optional<std::string> text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// A missing status is not final, so a tool update without one is taken as a sign that the tool is
// still running.
bool is_final(const std::optional<std::string>& status) {
  return status && (*status == "failed" || *status == "stopped" || *status == "completed" || *status == "cancelled");
}

}  // namespace

std::optional<ObservedUpdate> observed_update(const json::value& update) {
  const auto* o = update.if_object();
  if (!o) return std::nullopt;
  ObservedUpdate u;
  const auto* kind = o->if_contains("sessionUpdate");
  const std::string_view name = kind && kind->is_string() ? std::string_view(kind->get_string()) : std::string_view();
  if (name == "tool_call" || name == "tool_call_update") {
    u.kind = ObservedUpdate::Kind::Tool;
    const auto id = text_of(*o, "toolCallId");
    if (!id) return std::nullopt;
    // The prefix keeps tool call ids apart from async task ids, as both are keys of the same task
    // map.
    u.task_id = "tool:" + *id;
    u.status = text_of(*o, "status");
  } else {
    if (name == "async_task_spawned") u.kind = ObservedUpdate::Kind::TaskSpawned;
    if (name == "async_task_state_update") u.kind = ObservedUpdate::Kind::TaskStateUpdate;
    // An update of some other kind that carries an asyncTaskId is still returned, as OtherTask;
    // `observe_update` records nothing from it.
    auto id = text_of(*o, "asyncTaskId");
    if (!id) return std::nullopt;
    u.task_id = std::move(*id);
    u.status = text_of(*o, "state");
  }
  if (const auto* meta = o->if_contains("_meta"); meta && meta->is_object()) {
    const auto& m = meta->get_object();
    u.token = text_of(m, "velmar-ext/taskToken");
    u.epoch = text_of(m, "velmar-ext/taskEpoch");
    const auto* background = m.if_contains("velmar-ext/backgroundTool");
    u.background_tool = background && background->is_bool() && background->get_bool();
  }
  return u;
}

std::string continuation_prompt(const std::vector<std::string>& items) {
  json::array list;
  // Serializing the list as JSON escapes quotes and line breaks in the ids, so an item can't break
  // out of its string in the prompt. One finished tool reads as ["tool:a1:completed"].
  for (const auto& item : items) list.emplace_back(item);
  return "<runtime-background-task-completion>\nThe runtime observed these background terminal tasks reach a "
         "terminal state: " +
         json::serialize(list) +
         ".\nInspect the completed command results already in this session, continue the work waiting for them, "
         "and report the outcome. Do not start a duplicate command.\n</runtime-background-task-completion>";
}

SessionAutomation::SessionAutomation(boost::asio::any_io_executor executor, const base::time::Clock& clock,
                                     AutomationTimings timings)
    : clock_(&clock), timings_(timings), tasks_(std::move(executor)) {}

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

// The first epoch seen is only stored; the reset needs an earlier, different one. No epoch leaves
// the record as it is.
void SessionAutomation::observe_provider_epoch(std::string_view session, std::optional<std::string> epoch) {
  if (!epoch) return;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(session);
  if (it == entries_.end()) return;
  auto& a = it->second;
  if (a.provider_epoch && *a.provider_epoch != *epoch) {
    // The error depends on the pending items, so it has to be set before they are cleared.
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

// The caller holds `mu_`, which is not recursive. The context, the known event ids and the last
// error stay, so the session remains enabled.
void SessionAutomation::cancel_locked(std::string_view session) {
  const auto it = entries_.find(session);
  if (it == entries_.end()) return;
  auto& a = it->second;
  a.cancelled = true;
  a.pending.clear();
  // Open tasks are marked as seen under the same key `observe_update` builds: the token if there
  // was one, else the event id, as in "tool:a1:e7". If a late update records such a task again
  // after the next prompt, its completion is still not counted.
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

// The check, the action and the recording share one lock, so no cancel can slip in between them.
// The action must not call back into this object, or it would deadlock on `mu_`.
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
    // Only a prompt that is not a continuation lifts a cancel; until then `observe_update` ignores
    // the session.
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

std::optional<std::uint64_t> SessionAutomation::observe_update(std::string_view session, std::string_view event_id,
                                                               const ObservedUpdate& u) {
  using Kind = ObservedUpdate::Kind;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(session);
  if (it == entries_.end()) return std::nullopt;
  auto& a = it->second;
  if (a.cancelled || a.events.find(std::string(event_id)) == a.events.end()) return std::nullopt;
  // The token, and the epoch it was stamped with.
  if (u.token) {
    // A stamped token must match the known epoch, and an unknown epoch is no match. An unstamped
    // token is accepted only while no epoch is known.
    if (u.epoch ? (!a.provider_epoch || *a.provider_epoch != *u.epoch) : a.provider_epoch.has_value()) {
      return std::nullopt;
    }
  } else if (u.kind == Kind::Tool) {
    return std::nullopt;
  }
  // A task's start.
  if (u.kind == Kind::TaskSpawned || (u.kind == Kind::Tool && !is_final(u.status))) {
    // Repeated progress updates overwrite the entry, so the latest event id and token are the ones
    // a completion is compared with.
    a.tasks.insert_or_assign(u.task_id, std::pair(std::string(event_id), u.token));
    return std::nullopt;
  }
  // Its completion, counted once.
  if (u.kind == Kind::Tool ? !u.background_tool : u.kind != Kind::TaskStateUpdate) return std::nullopt;
  // Tasks that end as "stopped" or "cancelled" yield no item, so no continuation is prompted for
  // them.
  if (!u.status || (*u.status != "failed" && *u.status != "completed")) return std::nullopt;
  const auto task = a.tasks.find(u.task_id);
  if (task == a.tasks.end()) return std::nullopt;
  const auto& [started_in, started_token] = task->second;
  // A task started with a token may complete in a later turn, provided the token is the same.
  // Without one, the completion must come in the turn that started it.
  if (started_token ? (!u.token || *u.token != *started_token) : started_in != event_id) return std::nullopt;
  // The task entry stays after its completion, so this mark is what stops a repeated update from
  // counting twice. Task "tool:a1" with token "t9" leaves the mark "tool:a1:t9" and the item
  // "tool:a1:completed".
  if (!a.seen.insert(u.task_id + ":" + (u.token ? *u.token : std::string(event_id))).second) return std::nullopt;
  a.pending.insert(u.task_id + ":" + *u.status);
  a.error.reset();
  // A continuation task is already active and will find the new item in a later cycle; returning
  // the generation again would start a second one.
  if (a.scheduled) return std::nullopt;
  a.scheduled = true;
  return a.generation;
}

std::optional<Context> SessionAutomation::begin_cycle(std::string_view session, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(session);
  if (it == entries_.end() || it->second.generation != generation) return std::nullopt;
  auto& a = it->second;
  // Testing for items and unscheduling happen under one lock. A completion seen just before is
  // found here, and one seen just after gets a generation for a new task, so neither is lost.
  if (a.pending.empty()) {
    a.scheduled = false;
    return std::nullopt;
  }
  return a.context;
}

void SessionAutomation::provider_ended(std::string_view session, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(session);
  if (it == entries_.end() || it->second.generation != generation) return;
  auto& a = it->second;
  a.pending.clear();
  a.scheduled = false;
  a.running = false;
  a.error = "The provider session ended before continuation";
}

// The items are copied and stay pending until `finish_running` removes them, so a prompt that
// fails to run loses nothing.
std::optional<std::vector<std::string>> SessionAutomation::start_running(std::string_view session,
                                                                         std::uint64_t generation) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(session);
  if (it == entries_.end() || it->second.generation != generation) return std::nullopt;
  it->second.running = true;
  return std::vector<std::string>(it->second.pending.begin(), it->second.pending.end());
}

bool SessionAutomation::finish_running(std::string_view session, std::uint64_t generation,
                                       const ContinuationOutcome& outcome) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(session);
  if (it == entries_.end() || it->second.generation != generation) return false;
  auto& a = it->second;
  a.running = false;
  switch (outcome.kind) {
    // A timeout or a retry keeps the items, and the next cycle reports them again.
    case ContinuationOutcome::Kind::TimedOut:
      a.error = "Continuation timed out waiting for the runtime";
      break;
    case ContinuationOutcome::Kind::Retry:
      break;
    case ContinuationOutcome::Kind::Answered:
      // Only the reported items go; those added while the prompt ran wait for the next cycle. The
      // error is overwritten too, so an answer without one clears the earlier text.
      for (const auto& item : outcome.reported) a.pending.erase(item);
      a.error = outcome.error;
      break;
  }
  return true;
}

// After shutdown the awaitable is dropped without being run.
void SessionAutomation::spawn(boost::asio::awaitable<void> task) {
  std::lock_guard lock(spawn_mu_);
  if (!shut_down_) tasks_.spawn(std::move(task), "session continuation");
}

boost::asio::awaitable<void> SessionAutomation::shutdown() {
  {
    // The flag and the abort share the lock with `spawn`, so no task can start after the abort.
    // The block ends before the wait, as a mutex must not be held across a suspension.
    std::lock_guard lock(spawn_mu_);
    shut_down_ = true;
    tasks_.abort();
  }
  co_await tasks_.join();
}

}  // namespace velmar::gateway::adapters::session_automation
