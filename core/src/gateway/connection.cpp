#include "core/src/gateway/connection.hpp"

namespace velmar::core::gateway {
namespace {

class WsSink final : public FrameSink {
 public:
  explicit WsSink(base::http::WsSender sender) : sender_(std::move(sender)) {}
  boost::asio::awaitable<void> send_text(std::string text) override { co_await sender_.send_text(std::move(text)); }

 private:
  base::http::WsSender sender_;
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
