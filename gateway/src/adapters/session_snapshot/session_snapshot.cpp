/*
 * Turns a runtime's loosely shaped JSON report into the snapshot clients see, and decides whether
 * a snapshot needs publishing. project gathers the report into a Derived, lets phase_and_label
 * choose the phase and sentence, works out the offered actions, then compares the result with the
 * session's previous snapshot to set epoch and revision. should_publish relies on those two
 * values, so it expects a snapshot that project returned. The two steps share no data: each has
 * its own map and mutex. A missing or wrongly typed member is read as null, not as an error.
 */
#include "gateway/src/adapters/session_snapshot/session_snapshot.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/crypto/random.hpp"

namespace velmar::gateway::adapters::session_snapshot {

namespace {

namespace json = boost::json;

// Stands in for absent members, so that lookups can return a reference and be chained without null
// checks. Its static lifetime keeps those references valid.
const json::value kNull;

const json::value& member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? *v : kNull;
}

// A value that is not an object has no members: member(member(x, "a"), "b") gives null when "a" is
// absent or is, say, a number.
const json::value& member(const json::value& v, std::string_view key) {
  return v.is_object() ? member(v.get_object(), key) : kNull;
}

std::optional<std::string_view> text_of(const json::value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.get_string());
}

bool text_is(const json::value& v, std::string_view text) { return v.is_string() && v.get_string() == text; }

bool is_true(const json::value& v) { return v.is_bool() && v.get_bool(); }

// Boost.JSON holds a number as signed, unsigned or double, so both integer kinds are accepted: a
// signed 5 gives 5, while -1 and 5.0 give nullopt.
std::optional<std::uint64_t> as_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

bool above_zero(const json::value& v) {
  const auto n = as_u64(v);
  return n && *n > 0;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

std::string_view request_label(const json::value& request) {
  const auto kind = text_of(member(request, "kind"));
  if (!kind) return "Waiting for input";
  if (*kind == "plan") return "Waiting for plan approval";
  if (*kind == "client-tool") return "Waiting for a tool on your device";
  if (*kind == "permission-grant") return "Waiting for access approval";
  if (*kind == "agent-permission" || *kind == "authorization-rule") return "Waiting for approval";
  return "Waiting for input";
}

std::string retry_label(const json::value& retry) {
  std::string message(text_of(member(retry, "message")).value_or("Retrying the model request\xE2\x80\xA6"));
  if (const auto details = text_of(member(retry, "additionalDetails"))) {
    // Only the first line of the details is shown. Without a newline, find gives npos and substr
    // takes the whole text; "quota\r\nmore" becomes "quota" once the '\r' is dropped.
    std::string_view first = details->substr(0, details->find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (!first.empty()) {
      message += " \xE2\x80\x94 ";
      message += first;
    }
  }
  return message;
}

// The caller has already taken out "cancelled" and "end_turn"; an unlisted reason is shown as it
// stands, such as "Stopped: foo".
std::string stopped_label(std::string_view reason) {
  if (reason == "refusal") return "The agent declined the request";
  if (reason == "max_tokens") return "Stopped at the output limit";
  if (reason == "max_turn_requests") return "Stopped at the turn limit";
  return "Stopped: " + std::string(reason);
}

// A task counts as active unless its state is one of the four final words, so a missing, non-text
// or unfamiliar state still shows as running.
bool task_active(const json::value& task) {
  const auto state = text_of(member(task, "state"));
  return !state || !one_of(*state, {"failed", "stopped", "completed", "cancelled"});
}

// What phase and label rules read, derived once.
struct Derived {
  std::string ps;
  std::string op;
  bool active = false;
  bool request_pending = false;
  json::array tools;
  json::array requests;
  std::vector<std::string_view> labels;  // of `requests`, in order
  bool async_active = false;
  bool auto_running = false;
  bool auto_pending = false;
  std::vector<std::string> flags;
  bool busy = false;
  // Whether the previous snapshot had a pending request and was already finishing or active; tells
  // the end of a request from its start.
  bool prev_finishing = false;
};

// The first matching rule wins, so the order of the tests is the priority: cancelling, settings
// and blocking requests come before runtime activity, and the last outcome counts only once no
// request is pending or active. Moving a rule changes the phase of states that match more than
// one.
std::pair<std::string_view, std::string> phase_and_label(const json::object& state, const Derived& d) {
  using P = std::pair<std::string_view, std::string>;
  const json::value& gateway = member(state, "gateway");
  const json::value& automation = member(state, "automation");
  const auto plan_step = text_of(member(state, "planStep"));
  const json::value& activity = member(state, "activity");
  const bool interrupted = one_of(d.ps, {"notLoaded", "interrupted", "systemError"});

  // The gateway's cancelling flag counts only while the session is busy, so a flag still set on a
  // resting session does not hold it in this phase.
  if (d.op == "cancelling" || (d.busy && is_true(member(gateway, "cancelling")))) return P{"cancelling", "Stopping\xE2\x80\xA6"};
  if (above_zero(member(gateway, "configuring"))) return P{"configuring", "Reading or updating session settings\xE2\x80\xA6"};
  if (d.op == "loading") return P{"loading", "Loading the session\xE2\x80\xA6"};
  if (!d.requests.empty()) return P{"waiting_for_input", std::string(d.labels.front())};
  if (above_zero(member(gateway, "steering"))) return P{"steering", "Sending your message\xE2\x80\xA6"};
  if (d.auto_running) return P{"resuming", "Continuing after a background task\xE2\x80\xA6"};
  if (d.auto_pending && !d.request_pending && !d.active) {
    if (text_is(member(automation, "blockedOn"), "connection")) {
      return P{"resume_disconnected", "Automatic continuation paused: output connection lost"};
    }
    return P{"resume_pending", "Waiting to continue after a background task\xE2\x80\xA6"};
  }
  if (d.active && !d.flags.empty()) {
    std::string label = "Runtime: ";
    for (std::size_t i = 0; i < d.flags.size(); ++i) {
      if (i) label += ", ";
      label += d.flags[i];
    }
    return P{"provider_wait", std::move(label)};
  }
  if (!one_of(d.ps, {"idle", "active", "dormant", "unknown", "notLoaded", "interrupted", "systemError"})) {
    return P{"provider_state", "Runtime: " + d.ps};
  }
  // Without this rule the pending branch below would answer "starting" or "finishing" and hide the
  // plan step of a freshly initialized session.
  if (plan_step && d.request_pending && d.op == "prompt" && d.ps == "idle" &&
      text_is(member(member(state, "providerDetails"), "source"), "session_initialized") && d.tools.empty()) {
    return P{"plan", std::string(*plan_step)};
  }
  if (d.request_pending && !d.active) {
    if (interrupted) return P{"finishing", "Finalizing the interrupted request\xE2\x80\xA6"};
    // An idle runtime with a pending request can be before or after its work. If the last snapshot
    // was pending with providerState "active", an idle report now gives "finishing", and that
    // stored phase lets the next idle report say the same.
    if (d.ps == "idle" && d.prev_finishing) return P{"finishing", "Finishing the request\xE2\x80\xA6"};
    if (d.ps == "idle") return P{"starting", "Starting\xE2\x80\xA6"};
    return P{"preparing", "Preparing the session\xE2\x80\xA6"};
  }
  if (d.active) {
    if (!d.tools.empty()) return P{"running_tools", "Running tools\xE2\x80\xA6"};
    if (plan_step) return P{"plan", std::string(*plan_step)};
    if (activity.is_object() && activity.get_object().contains("retry")) {
      return P{"retrying", retry_label(activity.get_object().at("retry"))};
    }
    if (text_is(activity, "responding")) return P{"responding", "Responding\xE2\x80\xA6"};
    if (text_is(activity, "thinking")) return P{"thinking", "Thinking\xE2\x80\xA6"};
    return P{"working", "Working\xE2\x80\xA6"};
  }
  if (d.op == "prompt") return P{"finishing", "Waiting for the runtime to finish the request\xE2\x80\xA6"};
  const json::value& outcome = member(gateway, "lastOutcome");
  if (const auto& error = member(outcome, "error"); error.is_object() && error.get_object().contains("message")) {
    return P{"failed", "Request failed"};
  }
  if (const auto reason = text_of(member(member(outcome, "result"), "stopReason"))) {
    if (*reason == "cancelled") return P{"cancelled", "Stopped"};
    if (*reason != "end_turn") return P{"stopped", stopped_label(*reason)};
  }
  // Tested after the last outcome, so a recorded failure or stop takes precedence over the
  // interrupted state.
  if (interrupted) return P{"interrupted", "Session interrupted"};
  if (const auto error = text_of(member(automation, "error"))) {
    return P{"resume_failed", "Automatic continuation failed: " + std::string(*error)};
  }
  if ((d.ps == "idle" || d.ps == "dormant") && (!d.tools.empty() || d.async_active)) {
    return P{"background_tools", "Background tools are still running"};
  }
  if (d.ps == "idle") return P{"idle", "Ready"};
  if (d.ps == "unknown") return P{"unknown", "Runtime state is unknown"};
  if (d.ps == "dormant") return P{"dormant", "Ready to start"};
  // Only "active" gets here, when providerState says so but `state` does not; the label is then
  // "Runtime: active".
  return P{"provider_state", "Runtime: " + d.ps};
}

}  // namespace

json::object SessionSnapshots::project(std::string_view session, json::object state, bool request_pending) {
  Derived d;
  d.request_pending = request_pending;
  if (auto p = text_of(member(state, "providerState"))) {
    d.ps = *p;
  } else {
    d.ps = text_of(member(state, "state")).value_or("unknown");
  }
  d.op = text_of(member(state, "operation")).value_or("none");
  d.active = text_is(member(state, "state"), "active");
  if (const auto& tools = member(state, "tools"); tools.is_object()) {
    std::vector<std::pair<std::string_view, const json::value*>> named;
    for (const auto& kv : tools.get_object()) named.emplace_back(kv.key(), &kv.value());
    // Sorted by name because the result is an array, where order counts in the comparison below:
    // the same tools reported in another key order must not raise the revision. The names
    // themselves are not copied.
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, v] : named) d.tools.push_back(*v);
  }
  if (const auto& requests = member(state, "requests"); requests.is_array()) {
    for (const auto& r : requests.get_array()) {
      const std::string_view label = request_label(r);
      d.labels.push_back(label);
      json::value copy = r;
      // An object request gets its sentence as "label", replacing one it already had; other types
      // pass unchanged but still add an entry to labels.
      if (copy.is_object()) copy.get_object()["label"] = label;
      d.requests.push_back(std::move(copy));
    }
  }
  if (const auto& tasks = member(state, "asyncTasks"); tasks.is_object()) {
    for (const auto& kv : tasks.get_object()) d.async_active = d.async_active || task_active(kv.value());
  }
  const json::value& automation = member(state, "automation");
  d.auto_running = is_true(member(automation, "running"));
  const json::value& pending = member(automation, "pending");
  d.auto_pending = pending.is_array() && !pending.get_array().empty();
  if (const auto& flags = member(member(state, "providerDetails"), "activeFlags"); flags.is_array()) {
    for (const auto& f : flags.get_array()) {
      d.flags.push_back(f.is_string() ? std::string(f.get_string()) : json::serialize(f));
    }
  }
  d.busy = d.op != "none" || request_pending || d.auto_running || d.active || !d.requests.empty();
  {
    std::lock_guard lock(latest_mu_);
    if (const auto it = latest_.find(session); it != latest_.end()) {
      const json::object& prev = it->second;
      d.prev_finishing = is_true(member(prev, "requestPending")) &&
                         (text_is(member(prev, "phase"), "finishing") || text_is(member(prev, "providerState"), "active"));
    }
  }
  auto [phase, label] = phase_and_label(state, d);
  // A new message is offered only in these states; "unknown", "active" and unlisted provider
  // states rule it out even when the session is not busy.
  const bool resting = one_of(d.ps, {"idle", "dormant", "notLoaded", "interrupted", "systemError"});
  bool reply = false;
  if (phase != "cancelling") {
    // A list of only client-tool requests offers no reply; one request of another kind, or without
    // a kind, is enough.
    for (const auto& r : d.requests) reply = reply || !text_is(member(r, "kind"), "client-tool");
  }
  json::object actions;
  actions["cancel"] = d.busy && phase != "configuring" && phase != "cancelling";
  actions["reply"] = reply;
  actions["send"] = !d.busy && resting;
  actions["steer"] = is_true(member(state, "steeringSupported")) && d.active &&
                     !one_of(phase, {"loading", "configuring", "cancelling"});

  json::object out;
  out["actions"] = std::move(actions);
  out["asyncTasks"] = member(state, "asyncTasks");
  out["automation"] = automation;
  out["commands"] = member(state, "commands");
  // Epoch and revision are placeholders until the previous snapshot is looked up. Setting them
  // here fixes their place, since a Boost.JSON object keeps insertion order.
  out["epoch"] = "";
  out["label"] = std::move(label);
  out["lastOutcome"] = member(member(state, "gateway"), "lastOutcome");
  out["operation"] = d.op;
  out["phase"] = phase;
  out["providerDetails"] = member(state, "providerDetails");
  out["providerEpoch"] = member(state, "epoch");
  out["providerState"] = d.ps;
  out["requestPending"] = request_pending;
  out["requests"] = std::move(d.requests);
  out["revision"] = std::uint64_t{0};
  out["schemaVersion"] = 2;
  // Being busy overrides the reported state, so a pending request shows "active" even when the
  // runtime says idle.
  out["state"] = d.busy ? std::string_view("active") : text_of(member(state, "state")).value_or("unknown");
  out["tools"] = std::move(d.tools);

  std::lock_guard lock(latest_mu_);
  const auto it = latest_.find(session);
  if (it == latest_.end()) {
    // A session's first snapshot has revision 0 under a random epoch. As latest_ lives in memory,
    // a new process numbers afresh under another epoch, which keeps equal revisions of the two
    // apart.
    out["epoch"] = base::crypto::uuid_v4();
  } else {
    const json::object& prev = it->second;
    // Taking over the old epoch and revision first makes the comparison see only content. From
    // revision 4, an equal snapshot stays at 4 and a changed one becomes 5.
    out["epoch"] = member(prev, "epoch");
    out["revision"] = member(prev, "revision");
    if (out != prev) {
      const auto rev = as_u64(member(prev, "revision"));
      out["revision"] = rev ? *rev + 1 : std::uint64_t{1};
    }
  }
  if (it == latest_.end()) {
    latest_.emplace(std::string(session), out);
  } else {
    it->second = out;
  }
  return out;
}

bool SessionSnapshots::should_publish(std::string_view session, const json::object& snapshot,
                                      std::string_view destination) {
  Published next;
  next.epoch = text_of(member(snapshot, "epoch")).value_or("");
  next.revision = as_u64(member(snapshot, "revision")).value_or(0);
  next.destination = destination;
  std::lock_guard lock(published_mu_);
  const auto it = published_.find(session);
  // Only the last publication of a session is kept, so offering one snapshot to A, then B, then A
  // gives true each time. It is recorded before the caller can send, so a repeated call gives
  // false whether or not that send succeeded.
  if (it != published_.end()) {
    const Published& last = it->second;
    if (last.epoch == next.epoch && last.revision == next.revision && last.destination == next.destination) {
      return false;
    }
    it->second = std::move(next);
  } else {
    published_.emplace(std::string(session), std::move(next));
  }
  return true;
}

}  // namespace velmar::gateway::adapters::session_snapshot
