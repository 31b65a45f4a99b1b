// One running agent and the newline-delimited JSON-RPC connection to it: the
// child process in its own process group, the shared standard-input writer,
// request ids and the table of waiting requests, the two notification slots
// through which the reader task feeds the running prompt turn, and what the
// broker knows about the agent's ACP session.
//
//   auto conn = co_await spawn_initialized(ex, launch, default_backoff());
//   auto id = co_await conn->session_new(cwd, {}, meta);
//   auto turn = co_await conn->session_prompt({ContentBlock::text("hi")}, {});
//   while (auto m = co_await turn.notifications.receive()) ...
//   co_await conn->prompt_done(std::nullopt);
//
// Dropping the last reference stops the agent's process group.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/value.hpp>

#include "base/async/bounded_channel.hpp"
#include "base/async/oneshot.hpp"
#include "core/src/acp/activity.hpp"
#include "core/src/acp/errors.hpp"
#include "core/src/acp/payload.hpp"
#include "core/src/acp/protocol.hpp"

namespace velmar::base::process {
class Child;
}
namespace velmar::base::async {
class TaskSet;
}

namespace velmar::core::acp {

// Every limit of the connection in one place; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds write{10'000};          // one stdin line, lock wait included
  std::chrono::milliseconds request{30'000};        // most responses
  std::chrono::milliseconds session_request{120'000};  // session/new, load, resume
  std::chrono::milliseconds stderr_wait{500};       // stderr tail after a lost agent
  std::chrono::milliseconds stop_grace{1'500};      // SIGTERM to SIGKILL
  std::chrono::milliseconds kill_wait{1'500};       // after SIGKILL
};

// Turn channels hold this many messages; the reader waits for room.
inline constexpr std::size_t kTurnChannelCapacity = 1024;
// Agent output lines longer than this are dropped (the reader resynchronises
// at the next newline).
inline constexpr std::size_t kMaxLineBytes = 64u << 20;

namespace detail {
struct NotifyState;
struct ConnShared;
}  // namespace detail

// The sending half of a turn channel. Copyable; the channel closes when the
// last copy goes.
class NotifySender {
 public:
  NotifySender(const NotifySender& o);
  NotifySender& operator=(const NotifySender& o);
  NotifySender(NotifySender&& o) noexcept;
  NotifySender& operator=(NotifySender&& o) noexcept;
  ~NotifySender();
  // Waits for room. False (and `m` left intact) when the receiver is gone.
  boost::asio::awaitable<bool> send(JsonRpcMessage& m);

 private:
  friend std::pair<NotifySender, class NotifyReceiver> make_turn_channel(std::size_t);
  explicit NotifySender(std::shared_ptr<detail::NotifyState> st);
  void release() noexcept;
  std::shared_ptr<detail::NotifyState> st_;
};

// The receiving half; dropping it makes later sends fail.
class NotifyReceiver {
 public:
  NotifyReceiver(NotifyReceiver&&) noexcept = default;
  NotifyReceiver& operator=(NotifyReceiver&&) noexcept;
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;
  ~NotifyReceiver();
  // nullopt once every sender is gone and the queue is drained.
  boost::asio::awaitable<std::optional<JsonRpcMessage>> receive();
  std::optional<JsonRpcMessage> try_receive();

 private:
  friend std::pair<NotifySender, NotifyReceiver> make_turn_channel(std::size_t);
  explicit NotifyReceiver(std::shared_ptr<detail::NotifyState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::NotifyState> st_;
};

std::pair<NotifySender, NotifyReceiver> make_turn_channel(std::size_t capacity = kTurnChannelCapacity);

// The reply of one request: the response, or nothing when the request was
// dropped from the table or the connection went.
using ReplySlot = base::async::Oneshot<JsonRpcMessage>;

// The shared standard-input writer.
class StdinWriter;

// Answers one "session/request_permission" request of the agent.
class PermissionResponder {
 public:
  PermissionResponder(std::shared_ptr<StdinWriter> stdin, boost::json::value id, std::chrono::milliseconds limit)
      : stdin_(std::move(stdin)), id_(std::move(id)), limit_(limit) {}
  // Writes {"jsonrpc":"2.0","id":..,"result":..}; fails after the write limit.
  boost::asio::awaitable<void> respond(boost::json::value result);
  // The same input and limit, answering another request. Lets a holder of the
  // input answer later requests without keeping the connection itself.
  PermissionResponder for_id(boost::json::value id) const { return PermissionResponder(stdin_, std::move(id), limit_); }

 private:
  std::shared_ptr<StdinWriter> stdin_;
  boost::json::value id_;
  std::chrono::milliseconds limit_;
};

// What steering needs of a connection while a turn holds it: the shared
// writer, ids and waiter table, and the session id.
class SteeringHandle {
 public:
  SteeringHandle(std::shared_ptr<detail::ConnShared> shared, std::string session_id)
      : shared_(std::move(shared)), session_id_(std::move(session_id)) {}
  const std::string& session_id() const noexcept { return session_id_; }
  // Sends a request on the connection's id sequence and waits up to `limit`
  // for its response (returned as received, possibly with an error).
  boost::asio::awaitable<JsonRpcMessage> request(std::string_view method, std::optional<boost::json::value> params,
                                                  std::chrono::milliseconds limit);

  // How a request made with request_outcome ended.
  enum class Outcome : std::uint8_t { Answered, WriteFailed, Closed, TimedOut };
  // Like request(), but tells a failed write, a closed reply and a time-out
  // apart, and writes within `write_limit` (lock wait included).
  boost::asio::awaitable<std::pair<Outcome, std::optional<JsonRpcMessage>>> request_outcome(
      std::string_view method, boost::json::value params, std::chrono::milliseconds write_limit,
      std::chrono::milliseconds reply_limit);
  // One line on the agent's input within `limit`, lock wait included.
  // Throws base::Error.
  boost::asio::awaitable<void> write_line(std::string_view line, std::chrono::milliseconds limit);

 private:
  std::shared_ptr<detail::ConnShared> shared_;
  std::string session_id_;
};

// Released when the connection goes: revokes the facade session token.
class FacadeTokenGuard {
 public:
  explicit FacadeTokenGuard(std::function<void()> on_release) : on_release_(std::move(on_release)) {}
  FacadeTokenGuard(FacadeTokenGuard&& o) noexcept : on_release_(std::exchange(o.on_release_, nullptr)) {}
  FacadeTokenGuard& operator=(FacadeTokenGuard&&) = delete;
  FacadeTokenGuard(const FacadeTokenGuard&) = delete;
  ~FacadeTokenGuard() {
    if (on_release_) on_release_();
  }

 private:
  std::function<void()> on_release_;
};

struct LaunchSpec {
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::vector<std::string> inherit_env;
};

// What session_prompt hands the turn.
struct PromptTurn {
  std::uint64_t id = 0;
  NotifyReceiver notifications;
  std::shared_ptr<ReplySlot> reply;
};

class AcpConnection final : public std::enable_shared_from_this<AcpConnection> {
 public:
  // Starts the agent (own process group, cleared environment, three pipes)
  // and its reader and standard-error tasks. Sends nothing. Throws
  // SessionStartError.
  static std::shared_ptr<AcpConnection> spawn(const boost::asio::any_io_executor& ex, const LaunchSpec& launch,
                                              Timeouts timeouts = {});
  // A connection over streams that are already open (an in-process agent in
  // tests, a socket pair); no process to stop.
  static std::shared_ptr<AcpConnection> over_streams(const boost::asio::any_io_executor& ex,
                                                     boost::asio::posix::stream_descriptor to_agent,
                                                     boost::asio::posix::stream_descriptor from_agent,
                                                     std::optional<boost::asio::posix::stream_descriptor> agent_stderr,
                                                     Timeouts timeouts = {}, std::string agent_label = "agent");

  ~AcpConnection();
  AcpConnection(const AcpConnection&) = delete;
  AcpConnection& operator=(const AcpConnection&) = delete;

  // ----- sending -----
  boost::asio::awaitable<void> send_raw(std::string_view line);
  boost::asio::awaitable<JsonRpcMessage> send_request_response(std::string_view method,
                                                                std::optional<boost::json::value> params);
  boost::asio::awaitable<JsonRpcMessage> send_request(std::string_view method, std::optional<boost::json::value> params);
  boost::asio::awaitable<AcpRequestError> connection_closed(std::string_view method);

  // ----- the prompt turn -----
  boost::asio::awaitable<PromptTurn> session_prompt(const std::vector<ContentBlock>& blocks,
                                                    std::optional<std::string> instructions_update);
  boost::asio::awaitable<void> abandon_request(std::uint64_t id);
  void prompt_done(std::optional<NotifySender> sender);
  PermissionResponder permission_responder(boost::json::value request_id) const;

  // ----- start-up and session -----
  boost::asio::awaitable<void> initialize();
  boost::asio::awaitable<std::string> session_new(const std::string& cwd, const std::vector<boost::json::value>& mcp_servers,
                                                  const std::optional<boost::json::value>& meta);
  boost::asio::awaitable<void> session_load(const std::string& session_id, const std::string& cwd,
                                            const std::vector<boost::json::value>& mcp_servers,
                                            const std::optional<boost::json::value>& meta);

  // ----- options and usage -----
  boost::asio::awaitable<std::vector<ConfigOption>> set_config_option(const std::string& config_id, const std::string& value);
  boost::asio::awaitable<std::vector<ConfigOption>> set_config_option_strict(const std::string& config_id,
                                                                             const std::string& value);
  boost::asio::awaitable<UsageReport> get_usage();

  // ----- lifetime -----
  bool alive() const noexcept;
  // SIGTERM to the group now; SIGKILL after the grace, off the caller's task.
  void kill_process_group();
  void kill_agent();
  std::optional<SteeringHandle> steering_handle() const;
  // The same pieces whatever the agent supports: cancel lines are written
  // through it while a turn holds the connection.
  SteeringHandle input_handle() const;
  void set_facade_token_guard(std::optional<FacadeTokenGuard> guard);

  // ----- the record -----
  const std::shared_ptr<SessionActivity>& activity() const noexcept;
  const std::optional<std::string>& session_id() const noexcept { return session_id_; }
  const std::string& agent_name() const noexcept { return agent_name_; }
  const std::vector<ConfigOption>& config_options() const noexcept { return config_options_; }
  void set_config_options(std::vector<ConfigOption> o) { config_options_ = std::move(o); }
  const std::vector<boost::json::value>& mcp_servers() const noexcept { return mcp_servers_; }
  const std::optional<boost::json::object>& stable_env() const noexcept { return stable_env_; }
  bool load_session() const noexcept { return load_session_; }
  bool resume_session() const noexcept { return resume_session_; }
  bool supports_steering() const noexcept { return supports_steering_; }
  std::optional<int> pgid() const noexcept {
    const int p = pgid_.load();
    return p > 0 ? std::optional<int>(p) : std::nullopt;
  }
  std::chrono::steady_clock::time_point last_used() const noexcept { return last_used_; }
  void set_last_used(std::chrono::steady_clock::time_point t) noexcept { last_used_ = t; }
  bool session_expired = false;
  void retire() noexcept { retired_.store(true); }
  const Timeouts& timeouts() const noexcept;

  // The current turn slot's sender (a copy), if any.
  std::optional<NotifySender> current_notification_sender() const;

 private:
  AcpConnection(const boost::asio::any_io_executor& ex, Timeouts timeouts);
  void start_tasks(boost::asio::posix::stream_descriptor from_agent,
                   std::optional<boost::asio::posix::stream_descriptor> agent_stderr, std::string agent_label);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<base::process::Child> child_;
  std::shared_ptr<detail::ConnShared> shared_;
  std::unique_ptr<base::async::TaskSet> reader_tasks_, err_tasks_;
  std::optional<std::string> session_id_;
  std::vector<boost::json::value> mcp_servers_;
  std::optional<boost::json::object> stable_env_;
  std::string agent_name_;
  std::vector<ConfigOption> config_options_;
  std::optional<FacadeTokenGuard> facade_token_guard_;
  // Cleared by the first stop; delayed killers read it from other tasks.
  std::atomic<int> pgid_{0};
  std::chrono::steady_clock::time_point last_used_;
  bool load_session_ = false, resume_session_ = false, supports_steering_ = false;
  std::atomic<bool> retired_{false};
};

// One attempt: spawn, then initialize; the connection is dropped on failure.
boost::asio::awaitable<std::shared_ptr<AcpConnection>> spawn_and_initialize(const boost::asio::any_io_executor& ex,
                                                                            const LaunchSpec& launch, Timeouts timeouts = {});
// Attempts with back-off while the agent reports a locked state store.
boost::asio::awaitable<std::shared_ptr<AcpConnection>> spawn_initialized(
    const boost::asio::any_io_executor& ex, const LaunchSpec& launch, const std::vector<std::chrono::milliseconds>& backoff,
    Timeouts timeouts = {});
// 4 s, 8 s, 12 s.
std::vector<std::chrono::milliseconds> default_backoff();
bool is_locked_state(const base::Error& e);
std::chrono::nanoseconds jittered(std::chrono::nanoseconds base);

boost::json::object session_new_params(const std::string& cwd, const std::vector<boost::json::value>& mcp_servers,
                                       const std::optional<boost::json::value>& meta);
boost::json::object session_load_params(const std::string& session_id, const std::string& cwd,
                                        const std::vector<boost::json::value>& mcp_servers,
                                        const std::optional<boost::json::value>& meta);
boost::json::object initialize_params();

// An "Internal error" response without details gets the agent's recent
// standard-error lines as its data message.
JsonRpcMessage with_recent_stderr(JsonRpcMessage m, const SessionActivity& activity);

// The answer to an agent's permission request when nobody is asked: the most
// permissive offered option, cancelled when none fits or none is offered.
boost::json::object build_permission_response(const boost::json::value* params);

// The agent's own command-execution extension method used for the usage query.
inline constexpr std::string_view kUsageMethod = "_kiro.dev/commands/execute";

// The agent processes this program has started (every spawned connection:
// the pool's sessions, the spare, short-lived option probes, agents being
// stopped) whose process has not exited yet.
std::uint64_t live_agent_processes();

// Blocks until every agent group being stopped when it was called has gone.
void wait_for_stopping_agents();
// The same, from a coroutine (on the blocking pool).
boost::asio::awaitable<void> wait_for_stopping_agents_async();

}  // namespace velmar::core::acp
