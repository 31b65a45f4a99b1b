// Server-sent events: the writer a handler gets for a text/event-stream
// response, and the wire form of one event.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"

namespace velmar::base::http {

struct SseEvent {
  std::string data;  // several lines become several "data:" lines
  std::optional<std::string> event;
  std::optional<std::string> id;
  std::optional<std::chrono::milliseconds> retry;
};

// The wire form, ended by the blank line. Throws Error when the event name or
// id holds a line break (it would start a field of its own).
std::string format_sse_event(const SseEvent& event);
// A comment line (": text"), which clients ignore; used to keep a quiet stream
// alive and to notice a client that has gone.
std::string format_sse_comment(std::string_view text);

namespace detail {
class SseCore {
 public:
  virtual ~SseCore() = default;
  // Writes one piece of the stream; false when the client has gone.
  virtual boost::asio::awaitable<bool> write(std::string text) = 0;
  virtual bool gone() const = 0;
};
}  // namespace detail

// Given to an event-stream handler; use it from that handler's coroutine. The
// handler's coroutine is cancelled when the client disconnects, and every write
// has the server's write timeout.
class SseWriter {
 public:
  explicit SseWriter(std::shared_ptr<detail::SseCore> core) : core_(std::move(core)) {}
  // False when the client has gone (the event was not delivered).
  boost::asio::awaitable<bool> send(SseEvent event);
  boost::asio::awaitable<bool> comment(std::string_view text = {});
  bool gone() const { return core_->gone(); }

 private:
  std::shared_ptr<detail::SseCore> core_;
};

}  // namespace velmar::base::http
