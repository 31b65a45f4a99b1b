// Server-sent events: the writer a handler gets for a text/event-stream
// response, and the wire form of one event.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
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
// A block with the reconnection time only ("retry: N" and the blank line):
// it sets the client's delay and dispatches no event.
std::string format_sse_retry(std::chrono::milliseconds retry);
// A comment line (": text"), which clients ignore; used to keep a quiet stream
// alive and to notice a client that has gone.
std::string format_sse_comment(std::string_view text);

// Reads an event stream as it arrives, by the rules of an EventSource:
// lines end at CR LF, LF or CR (also across chunks), ":" starts a comment,
// "data" lines are joined with "\n", an "id" holding NUL is ignored, "retry"
// counts only when all digits, and an event whose data is empty is not
// delivered (its id and retry still count). Not thread-safe.
class SseReader {
 public:
  // Throws Error once one event's data (or one line) passes `max_event_bytes`.
  explicit SseReader(std::size_t max_event_bytes);
  // Takes the next bytes of the stream; completed events queue up for next().
  void feed(std::string_view chunk);
  // The oldest completed event not taken yet; its `id` is the stream's last
  // event id at that moment and `retry` is unset.
  std::optional<SseEvent> next();
  // The last event id the stream set (kept across events, as reconnecting
  // sends it), and the reconnection time it announced last.
  const std::optional<std::string>& last_event_id() const noexcept { return last_id_; }
  std::optional<std::chrono::milliseconds> retry() const noexcept { return retry_; }

 private:
  void line(std::string_view text);
  void dispatch();

  std::size_t max_;
  std::string line_;
  bool after_cr_ = false;
  bool started_ = false;  // a leading byte-order mark is skipped once
  std::string data_;
  bool has_data_ = false;
  std::optional<std::string> event_;
  std::optional<std::string> last_id_;
  std::optional<std::chrono::milliseconds> retry_;
  std::deque<SseEvent> ready_;
};

namespace detail {
class SseCore {
 public:
  virtual ~SseCore() = default;
  // Writes one piece of the stream; false when the client has gone.
  virtual boost::asio::awaitable<bool> write(std::string text) = 0;
  // Keeps one piece for the stream's end, which writes it with the last chunk.
  virtual void hold(std::string text) = 0;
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
  boost::asio::awaitable<bool> retry(std::chrono::milliseconds delay);
  // The stream's last event: it goes out with the end of the stream, in one
  // write with it, once the handler returns. Nothing is written after it.
  void finish_with(SseEvent event);
  bool gone() const { return core_->gone(); }

 private:
  std::shared_ptr<detail::SseCore> core_;
};

}  // namespace velmar::base::http
