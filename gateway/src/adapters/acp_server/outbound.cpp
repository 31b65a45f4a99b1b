/*
 * Queues frame texts for one client under a byte limit and turns a request to that client into an
 * awaitable call. The request overloads all end in the last send_request_within, which files a
 * one-shot slot under a fresh id, pushes the frame and waits until the slot is filled or closed or
 * the limit passes. The pending table is guarded by its async mutex, while the queue's byte count
 * is an atomic that push raises and written() lowers.
 */
#include "gateway/src/adapters/acp_server/outbound.hpp"

#include "base/async/runtime.hpp"
#include "gateway/src/adapters/acp_server/records.hpp"

namespace velmar::gateway::adapters::acp_server {

bool OutboundQueue::push(std::string text) {
  const std::size_t n = text.size();
  // The bytes are reserved before the check, so concurrent pushes cannot pass it together. With a
  // limit of 100 and 90 queued, a text of 20 makes 110: the 20 are given back, the queue closes
  // and the hook hears 110. A text of 10 still fits.
  const std::size_t before = queued_.fetch_add(n);
  if (before + n > max_bytes_) {
    queued_.fetch_sub(n);
    queue_.close();
    std::function<void(std::size_t)> hook;
    {
      // The hook is copied under the lock and called after it, so it may use this queue without
      // deadlocking on hook_mu_. overflowed_ is set even without a hook, so one installed later
      // stays silent.
      std::lock_guard lock(hook_mu_);
      if (!overflowed_) hook = hook_;
      overflowed_ = true;
    }
    if (hook) hook(before + n);
    return false;
  }
  if (!queue_.send(std::move(text))) {
    queued_.fetch_sub(n);
    return false;
  }
  return true;
}

void OutboundQueue::on_overflow(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(hook);
}

namespace {

// Waits on the slot; a timeout only when `timeout` is given.
boost::asio::awaitable<std::optional<json::value>> wait_reply(std::shared_ptr<base::async::Oneshot<json::value>> slot,
                                                              std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) co_return co_await slot->receive();
  co_return co_await base::async::with_timeout(slot->receive(), *timeout);
}

boost::asio::awaitable<void> forget(PendingRequests& pending, std::uint64_t id) {
  auto guard = co_await pending.mutex.lock();
  pending.entries.erase(id);
}

}  // namespace

std::chrono::milliseconds request_limit(std::uint64_t timeout_secs) noexcept {
  // Beyond about 292 years the steady clock overflows: no limit then.
  constexpr std::uint64_t kMaxSecs = 9'000'000'000ull;
  // 30 becomes 30000 ms; 9'000'000'000 and above becomes the max() that send_request_within takes
  // as no timer.
  return timeout_secs >= kMaxSecs ? std::chrono::milliseconds::max()
                                  : std::chrono::milliseconds(std::chrono::seconds(timeout_secs));
}

boost::asio::awaitable<RequestOutcome> ClientRequestHandle::send_request_with_cancel(std::string method,
                                                                                     json::value params,
                                                                                     std::uint64_t timeout_secs,
                                                                                     std::string cancel_method) const {
  const auto timeout = request_limit(timeout_secs);
  co_return co_await send_request_within(std::move(method), std::move(params), timeout, std::move(cancel_method));
}

boost::asio::awaitable<RequestOutcome> ClientRequestHandle::send_request(std::string method, json::value params,
                                                                         std::uint64_t timeout_secs) const {
  std::string cancel = "mcp/cancel";
  co_return co_await send_request_with_cancel(std::move(method), std::move(params), timeout_secs, std::move(cancel));
}

boost::asio::awaitable<RequestOutcome> ClientRequestHandle::send_request_within(std::string method,
                                                                                json::value params,
                                                                                std::chrono::milliseconds timeout,
                                                                                std::string cancel_method) const {
  co_return co_await send_request_within(std::move(method), std::move(params), timeout, std::move(cancel_method),
                                         CancelNotice::AtDeadline);
}

boost::asio::awaitable<RequestOutcome> ClientRequestHandle::send_request_within(std::string method,
                                                                                json::value params,
                                                                                std::chrono::milliseconds timeout,
                                                                                std::string cancel_method,
                                                                                CancelNotice notice) const {
  const std::uint64_t id = next_request_id->fetch_add(1);
  auto slot = std::make_shared<base::async::Oneshot<json::value>>();
  {
    // Filed before the push: the client may answer at once, and an answer that came before its
    // entry would find no slot to fill.
    auto guard = co_await pending->mutex.lock();
    pending->entries[id] = slot;
  }
  JsonRpcRequestOut request{id, std::move(method), std::move(params)};
  // Nothing was queued, so the entry is taken back and no cancel notice is sent.
  if (!outgoing->push(request.to_text())) {
    co_await forget(*pending, id);
    co_return RequestOutcome(std::string("connection closed"));
  }
  std::optional<std::chrono::milliseconds> limit;
  if (timeout != std::chrono::milliseconds::max()) limit = timeout;
  std::optional<json::value> reply;
  bool timed_out = false;
  try {
    reply = co_await wait_reply(slot, limit);
  } catch (const base::async::TimeoutError&) {
    // co_await is not allowed inside a handler, so only a flag is set here and the cleanup that
    // waits for the mutex runs below.
    timed_out = true;
  } catch (...) {
    // The caller was cancelled: its entry must not outlive it.
    if (auto guard = pending->mutex.try_lock()) pending->entries.erase(id);
    if (notice == CancelNotice::WhenAbandoned) {
      JsonRpcNotification cancel{std::move(cancel_method), json::object{{"requestId", id}}};
      (void)outgoing->push(cancel.to_text());
    }
    throw;
  }
  if (timed_out) {
    // An answer that slipped in between the deadline and this erase is dropped, and the outcome
    // stays a time-out.
    co_await forget(*pending, id);
    JsonRpcNotification cancel{std::move(cancel_method), json::object{{"requestId", id}}};
    (void)outgoing->push(cancel.to_text());
    co_return RequestOutcome(std::string("request timed out"));
  }
  co_await forget(*pending, id);  // normally gone already: the loop takes it out to answer it
  // The slot was closed without a value. Unlike "connection closed" above, the request had been
  // queued, so the client may already have acted on it.
  if (!reply) co_return RequestOutcome(std::string("connection closed before response"));
  co_return RequestOutcome(std::move(*reply));
}

}  // namespace velmar::gateway::adapters::acp_server
