// The runtime sign-in: the operator's sign-in command run for one attempt at
// a time in the whole process, its JSON frames relayed to the attempt's
// sink, lines typed by the user passed to its input, and one final
// {"exitCode": n, "type": "exited"} frame however the attempt ends.
//
// Each attempt has three tasks: the input writer, the supervisor and the
// frame relay. The slot's mutex is held only to look at or change the slot,
// never across a wait.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "gateway/src/adapters/runtime_login/command.hpp"

namespace velmar::base::process {
class Child;
}
namespace velmar::base::async {
template <class T>
class UnboundedQueue;
template <class T>
class BoundedChannel;
}  // namespace velmar::base::async

namespace velmar::gateway::adapters::runtime_login {

// A refusal, with its JSON-RPC code.
struct LoginError {
  int code = 0;
  std::string message;
  bool operator==(const LoginError&) const = default;
};

inline constexpr int kCannotServe = -32006;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kNotRunning = -32008;

// Where an attempt's frame notifications go: one text each, pushed without
// waiting (a closed sink drops it). `close` is called once, after the final
// frame. The endpoint's outgoing queue and the console's queue both fit.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void push(std::string text) = 0;
  virtual void close() {}
};

// A sink over a queue, closed after the final frame when `close_at_end`.
std::shared_ptr<FrameSink> queue_sink(std::shared_ptr<base::async::UnboundedQueue<std::string>> queue,
                                      bool close_at_end);

// Called once after a sign-in command exited with 0.
using SignInHook = std::function<void()>;

// The compact notification {"jsonrpc": "2.0", "method":
// "_velmar/runtime/login/frame", "params": {"attemptId", "frame"}}, every
// object's keys in ascending order.
std::string frame_notification(std::string_view attempt_id, const boost::json::value& frame);

// SIGKILL to the whole group of `child`, while its leader is unreaped (so
// the group number is still its own); a null handle does nothing.
void kill_group(const std::shared_ptr<base::process::Child>& child);

// The one sign-in slot. The program holds one (`process()`); tests build
// their own.
class SignIns final {
 public:
  static SignIns& process();
  SignIns();
  ~SignIns();
  SignIns(const SignIns&) = delete;
  SignIns& operator=(const SignIns&) = delete;

  // Stops a running attempt of any owner (INFO "runtime sign-in
  // superseded"), then starts `command` with piped input and output in a
  // process group of its own, its tasks on `executor`. nullopt on success,
  // else -32006 "Runtime login command could not start".
  std::optional<LoginError> start(const boost::asio::any_io_executor& executor, const LoginCommand& command,
                                  std::string attempt_id, std::string owner, std::shared_ptr<FrameSink> sink,
                                  SignInHook hook);
  // Queues `text` and a line feed for the command's input without waiting.
  std::optional<LoginError> send_input(std::string_view attempt_id, std::string_view text);
  // Stops the running attempt when it has this id (any attempt without
  // one); whether it did.
  bool cancel(std::optional<std::string_view> attempt_id);
  // Stops the running attempt when `owner` started it.
  void cancel_for_connection(std::string_view owner);
  // Empties the slot when it holds this attempt.
  void release(std::string_view attempt_id);
  // The running attempt's id.
  std::optional<std::string> running() const;

  struct Slot;

 private:
  std::shared_ptr<Slot> slot_;
};

// The same operations on the program's slot.
std::optional<LoginError> start(const boost::asio::any_io_executor& executor, const LoginCommand& command,
                                std::string attempt_id, std::string owner, std::shared_ptr<FrameSink> sink,
                                SignInHook hook);
std::optional<LoginError> send_input(std::string_view attempt_id, std::string_view text);
bool cancel(std::optional<std::string_view> attempt_id);
void cancel_for_connection(std::string_view owner);
void release(std::string_view attempt_id);

}  // namespace velmar::gateway::adapters::runtime_login
