// Session automation: for sessions whose client granted the runtime
// authority, the record of background work the agent left running and of
// the continuation prompts owed to it. Keyed by the session's channel id;
// one instance per process, shared.
//
// Here: the map and its record, what the prompt path needs (`dispatch`, the
// cancels), what the runtime-state readers read, and every step of watching
// the agent's updates and of the continuation task that runs under the
// lock. The endpoint observes the replies and runs the task (it needs the
// gateway state and the prompt turn); the task set here owns those tasks.
//
// Lock order: this mutex before the locks of the session operations, the
// session requests and the reply-sink registry, which the actions given to
// `dispatch` and `cancel_with` take. Never held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/async/task_set.hpp"
#include "base/time/clock.hpp"

namespace velmar::gateway::adapters::session_automation {

// What the endpoint keeps for a session under authority: its declared MCP
// servers and its session _meta, as given with the latest such prompt.
struct Context {
  std::vector<boost::json::value> mcp_servers;
  std::optional<boost::json::value> session_meta;
};

// An agent update that reached the client: the session's channel id and the
// event id of the turn it answers.
struct AcceptedReply {
  std::string channel_id;
  std::string turn_id;
};

// The continuation task's times: the poll between its cycles, the limit of
// one continuation prompt, the interval of its warnings while it waits, and
// how long a prompt stopped at the limit is given to end by itself.
struct AutomationTimings {
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds limit{600000};
  std::chrono::milliseconds tick{60000};
  std::chrono::milliseconds stop{15000};
};

// What the observation reads of one agent update, taken out of the parsed
// update before the writer moves it on.
struct ObservedUpdate {
  enum class Kind { Tool, TaskSpawned, TaskStateUpdate, OtherTask };
  Kind kind = Kind::OtherTask;
  std::string task_id;  // "tool:" + "toolCallId", or "asyncTaskId"
  std::optional<std::string> status;  // "status", or "state"
  std::optional<std::string> token;   // "/_meta/velmar-ext~1taskToken" when text
  std::optional<std::string> epoch;   // "/_meta/velmar-ext~1taskEpoch" when text
  bool background_tool = false;       // "/_meta/velmar-ext~1backgroundTool" is true
};
// Nothing when the update is not an object or has no task id of its kind.
std::optional<ObservedUpdate> observed_update(const boost::json::value& update);

// The continuation prompt's text for the reported items.
std::string continuation_prompt(const std::vector<std::string>& items);

// How one continuation prompt ended, for the record.
struct ContinuationOutcome {
  enum class Kind { TimedOut, Retry, Answered };
  Kind kind = Kind::Answered;
  std::vector<std::string> reported;  // Answered: the items the prompt listed
  std::optional<std::string> error;   // Answered: the response's error message
};

class SessionAutomation final {
 public:
  // The continuation tasks run on `executor` and time themselves on `clock`.
  SessionAutomation(boost::asio::any_io_executor executor, const base::time::Clock& clock,
                    AutomationTimings timings = {});
  SessionAutomation(const SessionAutomation&) = delete;
  SessionAutomation& operator=(const SessionAutomation&) = delete;

  // The session has a record with a context.
  bool enabled(std::string_view session) const;
  // {"blockedOn", "error", "pending", "running"}; without a record
  // {"error": null, "pending": [], "running": false}.
  boost::json::object snapshot(std::string_view session) const;
  // Sets why a due continuation waits, when `generation` is still current.
  void blocked_on(std::string_view session, std::uint64_t generation, std::optional<std::string> reason);
  // A changed epoch resets the record's background work (with an error
  // text when items were pending); the new epoch is kept.
  void observe_provider_epoch(std::string_view session, std::optional<std::string> epoch);
  // The client cancelled: background work forgotten, generation + 1.
  void cancel(std::string_view session);

  // `cancel`, then `action()` under the same lock (also without a record).
  template <class F>
  auto cancel_with(std::string_view session, F&& action) -> decltype(action()) {
    std::lock_guard lock(mu_);
    cancel_locked(session);
    return action();
  }

  // The whole call under the lock. With a resume generation the record must
  // hold it and have a continuation scheduled ("Runtime continuation
  // cancelled"); then `action` runs (its error text is returned, the record
  // untouched); on success a context records itself and the event id.
  using DispatchAction = std::function<std::optional<std::string>()>;
  std::optional<std::string> dispatch(std::string_view session, std::optional<std::uint64_t> resume_generation,
                                      std::optional<Context> context, std::string_view event_id,
                                      const DispatchAction& action);

  std::optional<std::uint64_t> generation(std::string_view session) const;

  // ---- observing replies ----

  // An update in a reply to `event_id` that reached the client: records a
  // task's start, or counts its completion once and adds the item. The
  // generation to start a continuation task for, when none is active (the
  // record is then scheduled).
  std::optional<std::uint64_t> observe_update(std::string_view session, std::string_view event_id,
                                              const ObservedUpdate& update);

  // ---- the continuation task's steps under the lock ----

  // The start of a cycle: the context to continue with, or nothing when the
  // task ends (no record, another generation, nothing pending, which also
  // unschedules, or no context).
  std::optional<Context> begin_cycle(std::string_view session, std::uint64_t generation);
  // The provider session ended: the items go, with the error text.
  void provider_ended(std::string_view session, std::uint64_t generation);
  // A continuation prompt starts: the items to report, in order; nothing
  // when the generation has moved on.
  std::optional<std::vector<std::string>> start_running(std::string_view session, std::uint64_t generation);
  // The prompt's end, recorded when the generation is still the task's
  // (false otherwise).
  bool finish_running(std::string_view session, std::uint64_t generation, const ContinuationOutcome& outcome);

  // Starts a continuation task; the tasks end with this record, or at its
  // shutdown, after which nothing starts.
  void spawn(boost::asio::awaitable<void> task);
  // Ends every continuation task and waits until they have ended.
  boost::asio::awaitable<void> shutdown();
  const base::time::Clock& clock() const noexcept { return *clock_; }
  const AutomationTimings& timings() const noexcept { return timings_; }

 private:
  struct Automation {
    std::optional<Context> context;
    std::optional<std::string> blocked_on;
    std::optional<std::string> provider_epoch;
    std::optional<std::string> error;
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> tasks;
    std::set<std::string> pending;
    std::set<std::string> seen;
    std::set<std::string> events;
    std::uint64_t generation = 0;
    bool scheduled = false;
    bool running = false;
    bool cancelled = false;
  };

  void cancel_locked(std::string_view session);

  const base::time::Clock* clock_;
  AutomationTimings timings_;
  mutable std::mutex mu_;
  std::map<std::string, Automation, std::less<>> entries_;
  // A start and the shutdown, one at a time: no task starts unseen by it.
  std::mutex spawn_mu_;
  bool shut_down_ = false;
  // Last: the tasks end before the record they read goes.
  base::async::TaskSet tasks_;
};

}  // namespace velmar::gateway::adapters::session_automation
