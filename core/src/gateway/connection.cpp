#include "core/src/gateway/connection.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"

namespace velmar::core::gateway {
namespace {

// The WebSocket's operations run on its strand through co_spawn, and Asio
// 1.81 hands a cancellation of the awaiting coroutine to that strand by a
// posted call holding a raw pointer into the caller's cancellation slot: when
// the send completes first, the posted call touches freed memory. So the
// frame is written by a task of its own that nothing cancels, and the caller
// waits for its outcome on a oneshot, which a cancellation ends safely. The
// sink's own lock keeps writes one at a time even after a caller gave up.
struct SinkState {
  explicit SinkState(base::http::WsSender s) : sender(std::move(s)) {}
  base::async::AsyncMutex lock;
  base::http::WsSender sender;
};

using Outcome = base::async::Oneshot<std::exception_ptr>;

boost::asio::awaitable<void> write_frame(std::shared_ptr<SinkState> st, std::string text,
                                         std::shared_ptr<Outcome> outcome) {
  std::exception_ptr error;
  try {
    auto guard = co_await st->lock.lock();
    co_await st->sender.send_text(std::move(text));
  } catch (...) {
    error = std::current_exception();
  }
  outcome->send(error);
}

class WsSink final : public FrameSink {
 public:
  explicit WsSink(base::http::WsSender sender) : st_(std::make_shared<SinkState>(std::move(sender))) {}
  boost::asio::awaitable<void> send_text(std::string text) override {
    auto outcome = std::make_shared<Outcome>();
    auto ex = co_await boost::asio::this_coro::executor;
    base::async::spawn(ex, write_frame(st_, std::move(text), outcome), "gateway frame write");
    auto got = co_await outcome->receive();
    if (!got) throw base::Error("WebSocket send ended without an outcome");
    if (*got) std::rethrow_exception(*got);
  }

 private:
  std::shared_ptr<SinkState> st_;
};

}  // namespace

std::shared_ptr<FrameSink> websocket_sink(base::http::WsSender sender) {
  return std::make_shared<WsSink>(std::move(sender));
}

boost::asio::awaitable<void> send_frame(WriterPtr writer, std::string text) {
  auto guard = co_await writer->lock.lock();
  co_await writer->sink->send_text(std::move(text));
}

boost::asio::awaitable<bool> route_response(PendingPtr pending, GatewayResponse response) {
  std::shared_ptr<ReplySlot> slot;
  {
    auto guard = co_await pending->lock.lock();
    auto it = pending->entries.find(response.request_id);
    if (it == pending->entries.end()) co_return false;
    slot = std::move(it->second);
    pending->entries.erase(it);
  }
  // A waiter that already gave up drops it with its slot.
  slot->send(std::move(response));
  co_return true;
}

boost::asio::awaitable<void> close_pending(PendingPtr pending) {
  auto guard = co_await pending->lock.lock();
  for (auto& [id, slot] : pending->entries) slot->close();
  pending->entries.clear();
}

}  // namespace velmar::core::gateway
