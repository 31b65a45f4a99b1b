// An agent connection's life: starting the agent (with the back-off for a
// locked state store), its tasks, stopping its group, and the accessors.
// The transport is in connection_transport.cpp, the ACP methods in
// connection_methods.cpp.
#include "core/src/acp/connection.hpp"

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/async/signals.hpp"
#include "base/async/task_set.hpp"
#include "base/log/log.hpp"
#include "base/log/redact.hpp"
#include "base/process/child.hpp"
#include "core/src/acp/agent_env.hpp"
#include "core/src/acp/connection_transport.hpp"
#include "core/src/acp/log_detail.hpp"

namespace velmar::core::acp {

namespace asio = boost::asio;
namespace log = base::log;
using namespace std::chrono_literals;
using detail::ConnShared;

namespace {
using detail::kTarget;
}  // namespace

// ---------------------------------------------------------------- connection

AcpConnection::AcpConnection(const asio::any_io_executor& ex, Timeouts timeouts)
    : ex_(ex), shared_(std::make_shared<ConnShared>()), last_used_(std::chrono::steady_clock::now()) {
  static std::once_flag sigpipe_once;
  // Writing to a dead agent must give EPIPE, not end the broker.
  std::call_once(sigpipe_once, [] { base::async::ignore_sigpipe(); });
  // The tasks and handles hold copies of this shared state and are never given the connection
  // itself. A running reader therefore does not keep the connection alive, and dropping the last
  // reference still reaches the destructor.
  shared_->timeouts = timeouts;
  shared_->activity = std::make_shared<SessionActivity>();
  shared_->ex = ex;
}

void AcpConnection::start_tasks(asio::posix::stream_descriptor from_agent,
                                std::optional<asio::posix::stream_descriptor> agent_stderr, std::string agent_label) {
  err_tasks_ = std::make_unique<base::async::TaskSet>(ex_);
  reader_tasks_ = std::make_unique<base::async::TaskSet>(ex_);
  if (agent_stderr)
    err_tasks_->spawn(detail::stderr_loop(shared_->activity, std::move(*agent_stderr), std::move(agent_label)), "acp stderr");
  reader_tasks_->spawn(detail::reader_loop(shared_, std::move(from_agent)), "acp reader");
}

std::shared_ptr<AcpConnection> AcpConnection::over_streams(const asio::any_io_executor& ex,
                                                           asio::posix::stream_descriptor to_agent,
                                                           asio::posix::stream_descriptor from_agent,
                                                           std::optional<asio::posix::stream_descriptor> agent_stderr,
                                                           Timeouts timeouts, std::string agent_label) {
  // The constructor is private, so make_shared cannot reach it. child_ stays null and pgid_ stays
  // 0 here, which turns kill_process_group into a no-op for such a connection.
  std::shared_ptr<AcpConnection> conn(new AcpConnection(ex, timeouts));
  conn->shared_->stdin = std::make_shared<StdinWriter>(std::move(to_agent));
  conn->start_tasks(std::move(from_agent), std::move(agent_stderr), std::move(agent_label));
  return conn;
}

namespace {

// Every agent process started, for the count: the stop thread or the
// connection holds the Child, so an expired entry is a reaped process.
struct StartedAgents {
  std::mutex mu;
  std::vector<std::weak_ptr<base::process::Child>> children;
};
StartedAgents& started_agents() {
  static StartedAgents agents;
  return agents;
}

void remember_started(const std::shared_ptr<base::process::Child>& child) {
  auto& agents = started_agents();
  std::lock_guard lock(agents.mu);
  // Expired entries go at each start, so the list does not grow with the number of agents ever
  // started.
  std::erase_if(agents.children, [](const auto& w) { return w.expired(); });
  agents.children.push_back(child);
}

}  // namespace

std::uint64_t live_agent_processes() {
  std::vector<std::shared_ptr<base::process::Child>> held;
  {
    auto& agents = started_agents();
    std::lock_guard lock(agents.mu);
    std::erase_if(agents.children, [](const auto& w) { return w.expired(); });
    for (const auto& w : agents.children) {
      if (auto c = w.lock()) held.push_back(std::move(c));
    }
  }
  // Looked at without the lock; the last reference may then go here.
  std::uint64_t n = 0;
  // try_wait gives a value for a process that has exited, so that one adds 0 and a running one
  // adds 1. With three children held and one of them exited, the count is 2.
  for (const auto& c : held) n += c->try_wait() ? 0 : 1;
  return n;
}

std::shared_ptr<AcpConnection> AcpConnection::spawn(const asio::any_io_executor& ex, const LaunchSpec& launch,
                                                    Timeouts timeouts) {
  VLOG_INFO(kTarget, "spawning agent", log::kv("cmd", launch.command),
            log::kv("args", fmt::format("{}", log::redact_secret_args(launch.args))),
            log::kv("cwd", launch.cwd));
  base::process::Command cmd;
  cmd.program = launch.command;
  cmd.args = launch.args;
  cmd.cwd = launch.cwd;
  cmd.env = baseline_env(launch.cwd);
  AgentEnv extra = build_agent_env(launch.env, launch.inherit_env);
  for (const auto& [k, v] : extra.vars) {
    // A variable that the baseline already has gets its value replaced in place. Appending it
    // blindly would hand the agent the same name twice, and which value wins would then depend on
    // how the agent reads its environment.
    auto it = std::find_if(cmd.env.begin(), cmd.env.end(), [&](auto& p) { return p.first == k; });
    if (it != cmd.env.end())
      it->second = v;
    else
      cmd.env.emplace_back(k, v);
  }
  if (!extra.vars.empty()) {
    // The names alone go to the log, not the values, which may be credentials.
    std::vector<std::string> explicit_keys;
    for (const auto& [k, v] : launch.env) explicit_keys.push_back(k);
    VLOG_WARN(kTarget,
              "[agent].env/inherit_env is set -- these values are accessible to the agent and could be exfiltrated via "
              "prompt injection",
              log::kv("explicit_keys", fmt::format("{}", explicit_keys)),
              log::kv("inherited_keys", fmt::format("{}", extra.inherited)));
  }
  cmd.in = base::process::Stdio::Pipe;
  cmd.out = base::process::Stdio::Pipe;
  cmd.err = base::process::Stdio::Pipe;
  std::shared_ptr<base::process::Child> child;
  try {
    child = std::make_shared<base::process::Child>(base::process::Child::spawn(ex, cmd));
  } catch (const base::Error& e) {
    throw SessionStartError::spawn(launch.command, e);
  }
  // Registered before the connection is built, so the process is counted even when one of the
  // steps below throws.
  remember_started(child);
  std::shared_ptr<AcpConnection> conn(new AcpConnection(ex, timeouts));
  // The child and its group number are set before the stdout and stdin checks: if one of those
  // throws, the connection's destructor finds them and stops the group.
  conn->child_ = child;
  // The child leads its own group, so its pid is also the group number. A pid of 0 or less leaves
  // pgid_ at 0, and kill_process_group then does nothing.
  if (child->pid() > 0) conn->pgid_.store(static_cast<int>(child->pid()));
  auto out = child->take_stdout();
  if (!out) throw SessionStartError::other(base::Error("no stdout"));
  auto in = child->take_stdin();
  if (!in) throw SessionStartError::other(base::Error("no stdin"));
  conn->shared_->stdin = std::make_shared<StdinWriter>(std::move(*in));
  conn->start_tasks(std::move(*out), child->take_stderr(), launch.command);
  return conn;
}

AcpConnection::~AcpConnection() {
  shared_->activity->mark_connection_ended();
  if (err_tasks_) err_tasks_->abort();
  kill_process_group();
  // The reader is aborted too: a process that left the group may hold the
  // agent's output open for ever.
  if (reader_tasks_) reader_tasks_->abort();
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> waiters;
  {
    std::lock_guard lock(shared_->pending_mu);
    // The table is emptied under the lock and the slots are closed outside it, so whatever a close
    // sets off can take pending_mu again. Steering handles may keep shared_ alive after this
    // object, so the waiters have to be released explicitly; otherwise they could go on waiting
    // for an answer that cannot come.
    waiters.swap(shared_->pending);
  }
  for (auto& [id, slot] : waiters) slot->close();
  {
    std::lock_guard l(shared_->notify_mu);
    shared_->notify_tx.reset();
  }
  {
    std::lock_guard l(shared_->fallback_mu);
    shared_->fallback_tx.reset();
  }
  facade_token_guard_.reset();
}

const std::shared_ptr<SessionActivity>& AcpConnection::activity() const noexcept { return shared_->activity; }
const Timeouts& AcpConnection::timeouts() const noexcept { return shared_->timeouts; }

bool AcpConnection::alive() const noexcept {
  // A missing writer does not count as dead, a poisoned one does. True means that no loss has been
  // noticed so far; a write made right afterwards may still fail.
  return !retired_.load() && !shared_->reader_done.load() && !(shared_->stdin && shared_->stdin->poisoned());
}

void AcpConnection::kill_process_group() {
  // The exchange lets one caller through: the first gets the number, later ones get 0 and return.
  // The group is thus signalled and handed to the background stop once, even with concurrent
  // callers.
  const int pgid = pgid_.exchange(0);
  if (pgid <= 0 || !child_) return;
  // Signals go through the Child, which keeps its leader unreaped until the
  // group is gone, so the group number cannot have been reused.
  child_->signal_group(SIGTERM);
  detail::stop_group_in_background(child_, shared_->timeouts);
}

void AcpConnection::kill_agent() {
  // The group gets its SIGTERM and the grace period, while child_ is sent SIGKILL at once. That
  // second signal goes out even if an earlier stop has already cleared pgid_.
  kill_process_group();
  if (child_) child_->signal(SIGKILL);
}

std::optional<SteeringHandle> AcpConnection::steering_handle() const {
  if (!supports_steering_) return std::nullopt;
  // The session id is copied at this moment: a handle taken before session_new carries an empty id
  // and does not pick up a later one.
  return SteeringHandle(shared_, session_id_.value_or(""));
}

SteeringHandle AcpConnection::input_handle() const { return SteeringHandle(shared_, session_id_.value_or("")); }

void AcpConnection::set_facade_token_guard(std::optional<FacadeTokenGuard> guard) {
  // FacadeTokenGuard has no move assignment, so the old guard is destroyed and a new one is built
  // in place. The old token's release therefore runs first, and passing nullopt does nothing more
  // than that.
  facade_token_guard_.reset();
  if (guard) facade_token_guard_.emplace(std::move(*guard));
}

std::optional<NotifySender> AcpConnection::current_notification_sender() const { return shared_->turn_sender(); }

PermissionResponder AcpConnection::permission_responder(json::value request_id) const {
  return PermissionResponder(shared_->stdin, std::move(request_id), shared_->timeouts.write);
}

// ---------------------------------------------------------------- starting with back-off

std::vector<std::chrono::milliseconds> default_backoff() { return {4000ms, 8000ms, 12000ms}; }

bool is_locked_state(const base::Error& e) {
  // The decision rests on the wording in the one-line form of the error. A lock that is reported
  // in other words is treated as final and is not retried.
  return e.one_line().find("failed to initialize sqlite state runtime") != std::string::npos;
}

std::chrono::nanoseconds jittered(std::chrono::nanoseconds base) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The factor runs from 0.75 to 1.25, so a base of 8 s becomes something between 6 s and 10 s.
  // The spread keeps several starters that wait for one store from retrying in step.
  std::uniform_real_distribution<double> dist(0.75, 1.25);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * dist(gen)));
}

asio::awaitable<std::shared_ptr<AcpConnection>> spawn_and_initialize(const asio::any_io_executor& ex, const LaunchSpec& launch,
                                                                     Timeouts timeouts) {
  auto conn = AcpConnection::spawn(ex, launch, timeouts);
  std::optional<AcpRequestError> failure;
  try {
    co_await conn->initialize();
  } catch (const AcpRequestError& e) {
    failure = e;
  }
  if (failure) {
    // Dropping the connection begins the stop of the agent's group before the error reaches the
    // caller, who may start another agent next.
    conn.reset();
    throw SessionStartError::request(*failure);
  }
  co_return conn;
}

asio::awaitable<std::shared_ptr<AcpConnection>> spawn_initialized(const asio::any_io_executor& ex, const LaunchSpec& launch,
                                                                  const std::vector<std::chrono::milliseconds>& backoff,
                                                                  Timeouts timeouts) {
  for (std::size_t attempt = 1;; ++attempt) {
    // A coroutine cannot co_await inside a catch handler, so the failure is carried out of it for
    // the timer wait below.
    std::optional<SessionStartError> failure;
    try {
      co_return co_await spawn_and_initialize(ex, launch, timeouts);
    } catch (const SessionStartError& e) {
      failure = e;
    }
    // With the three default pauses, attempts 1 to 3 may be followed by a wait and attempt 4
    // throws, since 4 - 1 >= 3. An empty list means a single attempt. The size check also keeps
    // the index on the next line in range.
    if (attempt - 1 >= backoff.size() || !is_locked_state(*failure)) throw *failure;
    auto pause = jittered(backoff[attempt - 1]);
    VLOG_WARN(kTarget, "agent state store is locked by another process, respawning after backoff",
              log::kv("attempt", attempt), log::kv("max_attempts", backoff.size() + 1),
              log::kv("delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()),
              log::kv("error", failure->one_line()));
    asio::steady_timer timer(ex, pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace velmar::core::acp
