// What reaches one "/acp" client: the outbound queue of frame texts (drained
// by the connection's writer alone; bounded by the bytes queued and not yet
// written), the table of the broker's requests awaiting the client's answer,
// and the handle through which any task sends such a request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/unbounded_queue.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace json = boost::json;

inline constexpr std::size_t kMaxQueuedBytes = 67108864;

// Thread-safe. A push never waits; a push that would bring the bytes queued
// and not yet written above the limit closes the queue instead, and the
// overflow hook (set once by the connection) is called once.
class OutboundQueue final {
 public:
  explicit OutboundQueue(std::size_t max_bytes = kMaxQueuedBytes) : max_bytes_(max_bytes) {}
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // False when the queue is closed (or this push closed it).
  bool push(std::string text);
  // The writer's side: the next text, nullopt once closed and drained.
  // Cancellable (nothing is taken then).
  boost::asio::awaitable<std::optional<std::string>> receive() { return queue_.receive(); }
  std::optional<std::string> try_receive() { return queue_.try_receive(); }
  // After the writer has sent a text received from here.
  void written(std::size_t bytes) noexcept { queued_.fetch_sub(bytes); }
  // Wakes the receiver with an empty text, which no frame is and which
  // counts for no bytes: how the writer's stop reaches a writer waiting here.
  void nudge() { (void)queue_.send(std::string()); }
  void close() { queue_.close(); }
  bool is_closed() const { return queue_.is_closed(); }
  std::size_t queued_bytes() const noexcept { return queued_.load(); }
  std::size_t max_bytes() const noexcept { return max_bytes_; }
  // Called on the pushing thread with the bytes that would have been queued.
  void on_overflow(std::function<void(std::size_t queued)> hook);

 private:
  const std::size_t max_bytes_;
  std::atomic<std::size_t> queued_{0};
  base::async::UnboundedQueue<std::string> queue_;
  std::mutex hook_mu_;
  std::function<void(std::size_t)> hook_;
  bool overflowed_ = false;
};

// The broker's requests that wait for the client's answer, by request id.
// Whoever removes an entry without answering it closes its slot, so that
// its waiter sees the connection gone.
struct PendingRequests {
  base::async::AsyncMutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<base::async::Oneshot<json::value>>> entries;
};

// The whole response object, or one of "connection closed", "connection
// closed before response", "request timed out".
using RequestOutcome = std::variant<json::value, std::string>;

// When the cancel method goes to the client: at the deadline only, or also
// when the waiting caller is itself cancelled (the client then stops
// waiting for a person's answer nobody will read).
enum class CancelNotice { AtDeadline, WhenAbandoned };

// A request limit in whole seconds as a duration; milliseconds::max() (no
// limit) beyond what the steady clock can hold.
std::chrono::milliseconds request_limit(std::uint64_t timeout_secs) noexcept;

// Shares of one connection's queue, pending table and id counter: how any
// task sends a request to that client. Cheap to copy.
struct ClientRequestHandle {
  std::shared_ptr<OutboundQueue> outgoing;
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<std::atomic<std::uint64_t>> next_request_id;

  // Sends `method` and waits for the answer at most `timeout_secs` (a limit
  // beyond the clock waits without one); at the deadline the request's entry
  // goes and `cancel_method` {"requestId": id} is sent. The entry is gone
  // on every return.
  boost::asio::awaitable<RequestOutcome> send_request_with_cancel(std::string method, json::value params,
                                                                  std::uint64_t timeout_secs,
                                                                  std::string cancel_method) const;
  // With "mcp/cancel" as the cancel method.
  boost::asio::awaitable<RequestOutcome> send_request(std::string method, json::value params,
                                                      std::uint64_t timeout_secs) const;
  // The same with a limit of any length (tests).
  boost::asio::awaitable<RequestOutcome> send_request_within(std::string method, json::value params,
                                                             std::chrono::milliseconds timeout,
                                                             std::string cancel_method) const;
  boost::asio::awaitable<RequestOutcome> send_request_within(std::string method, json::value params,
                                                             std::chrono::milliseconds timeout,
                                                             std::string cancel_method, CancelNotice notice) const;
};

}  // namespace velmar::gateway::adapters::acp_server
