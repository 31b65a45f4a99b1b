// The agent connection's transport, shared by the connection's own files and
// by nothing else: the standard-input writer, the state the reader task
// shares with the connection and its handles, and the reader, standard-error
// and group-stop tasks. The ACP methods sit on top of it
// (connection_methods.cpp).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/async/mutex.hpp"
#include "base/error/error.hpp"
#include "core/src/acp/connection.hpp"

namespace velmar::core::acp {

namespace detail {

// A failed write on the agent's input; a broken pipe means the agent is gone.
class WriteError : public base::Error {
 public:
  WriteError(std::string message, bool broken_pipe) : base::Error(std::move(message)), broken_pipe_(broken_pipe) {}
  bool broken_pipe() const noexcept { return broken_pipe_; }

 private:
  bool broken_pipe_;
};

}  // namespace detail

class StdinWriter {
 public:
  explicit StdinWriter(boost::asio::posix::stream_descriptor sd) : sd_(std::move(sd)) {}

  bool poisoned() const noexcept { return poisoned_.load(); }

  // One line and "\n" under the lock, within `limit` (the lock wait included).
  // Throws detail::WriteError.
  boost::asio::awaitable<void> write_line(std::string_view line, std::chrono::milliseconds limit);

 private:
  // Whatever of the line and "\n" goes into the pipe without waiting.
  std::size_t write_now(std::string_view line);
  boost::asio::awaitable<void> write_locked(std::string_view line, std::shared_ptr<std::size_t> progress,
                                            std::optional<base::async::AsyncMutex::Guard> held);

  base::async::AsyncMutex mu_;
  boost::asio::posix::stream_descriptor sd_;
  std::atomic<bool> poisoned_{false};
};

namespace detail {

struct ConnShared {
  Timeouts timeouts;
  std::shared_ptr<StdinWriter> stdin;
  std::atomic<std::uint64_t> next_id{1};
  std::mutex pending_mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;
  mutable std::mutex notify_mu;
  std::optional<NotifySender> notify_tx;
  mutable std::mutex fallback_mu;
  std::optional<NotifySender> fallback_tx;
  std::shared_ptr<SessionActivity> activity;
  std::atomic<bool> reader_done{false};
  std::atomic<int> refusals{0};
  boost::asio::any_io_executor ex;

  std::optional<NotifySender> turn_sender() const {
    std::lock_guard lock(notify_mu);
    return notify_tx;
  }
  std::optional<NotifySender> fallback_sender() const {
    std::lock_guard lock(fallback_mu);
    return fallback_tx;
  }
  void remove_pending(std::uint64_t id) {
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard lock(pending_mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      slot = std::move(it->second);
      pending.erase(it);
    }
    slot->close();
  }
  std::shared_ptr<ReplySlot> add_pending(std::uint64_t id) {
    auto slot = std::make_shared<ReplySlot>();
    std::shared_ptr<ReplySlot> old;
    {
      std::lock_guard lock(pending_mu);
      auto& entry = pending[id];
      old = std::exchange(entry, slot);
    }
    if (old) old->close();
    return slot;
  }
};

// The debug line of a line written to the agent.
void log_send(std::string_view line);
// The response limit of `method`.
std::chrono::milliseconds limit_for(const Timeouts& t, std::string_view method);
// The error of a request whose agent went; start requests carry its last
// standard-error lines.
boost::asio::awaitable<AcpRequestError> closed_error(std::shared_ptr<ConnShared> sh, std::string method);
// Sends one request on the shared id sequence and waits for its response.
boost::asio::awaitable<JsonRpcMessage> request_response(std::shared_ptr<ConnShared> sh, std::string method,
                                                        std::optional<boost::json::value> params,
                                                        std::chrono::milliseconds limit);
// Reads the agent's output lines and dispatches them: responses to their
// waiters, everything else to the turn. Ends the waiters at the end of the
// stream.
boost::asio::awaitable<void> reader_loop(std::shared_ptr<ConnShared> sh, boost::asio::posix::stream_descriptor out);
// Logs the agent's standard-error lines (filtered; at most 100 a minute, then
// one line that counts the rest) and keeps their tail.
boost::asio::awaitable<void> stderr_loop(std::shared_ptr<SessionActivity> act, boost::asio::posix::stream_descriptor err,
                                         std::string agent);
// Stops the child's group (SIGTERM, grace, SIGKILL) on an operating-system
// thread of its own, registered for wait_for_stopping_agents(). SIGTERM has
// been sent by the caller.
void stop_group_in_background(std::shared_ptr<base::process::Child> child, Timeouts t);

}  // namespace detail
}  // namespace velmar::core::acp
