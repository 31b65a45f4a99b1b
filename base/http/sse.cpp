/*
 * Turns events into event-stream text and such text back into events. On the way out, SseWriter
 * formats each piece and hands it to its core, which writes it or holds it for the end. On the way
 * in, feed() gathers characters into lines, line() sorts each into a pending field, and a blank
 * line makes dispatch() queue the event for next(). The pending state outlives a call, so chunks
 * may be cut anywhere.
 */
#include "base/http/sse.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace velmar::base::http {
namespace {

void check_field(std::string_view what, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw Error(fmt::format("an SSE {} must not contain a line break", what));
  }
}

// Splits at CR LF, CR or LF, as an event-stream reader does.
template <class F>
void for_each_line(std::string_view text, F f) {
  // "a\r\nb" gives "a" and "b"; "a\n" gives "a" and an empty line. Empty text still gives one
  // call, so an event without data gets an empty data line.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      f(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  f(text.substr(start));
}

}  // namespace

std::string format_sse_event(const SseEvent& event) {
  std::string out;
  if (event.event) {
    check_field("event name", *event.event);
    out += "event: " + *event.event + "\n";
  }
  if (event.id) {
    check_field("event id", *event.id);
    // Readers ignore an id holding NUL, so it would be lost without notice.
    if (event.id->find('\0') != std::string::npos) throw Error("an SSE event id must not contain NUL");
    out += "id: " + *event.id + "\n";
  }
  if (event.retry) out += fmt::format("retry: {}\n", event.retry->count());
  for_each_line(event.data, [&](std::string_view line) {
    out += "data: ";
    out += line;
    out += '\n';
  });
  out += '\n';
  return out;
}

std::string format_sse_retry(std::chrono::milliseconds retry) { return fmt::format("retry: {}\n\n", retry.count()); }

SseReader::SseReader(std::size_t max_event_bytes) : max_(max_event_bytes) {}

void SseReader::feed(std::string_view chunk) {
  for (char c : chunk) {
    // With "a\r" in one chunk and "\nb" in the next, the LF would otherwise pass for a blank line
    // and end the event early.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CR LF pair already ended the line
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      line(line_);
      line_.clear();
      continue;
    }
    // Finished data and the current line count together, field names and comments included: with a
    // limit of 10 and 6 bytes of data, the line may reach 4 characters.
    if (line_.size() + data_.size() >= max_) throw Error(fmt::format("event-stream event larger than {} bytes", max_));
    line_ += c;
  }
}

std::optional<SseEvent> SseReader::next() {
  if (ready_.empty()) return std::nullopt;
  SseEvent e = std::move(ready_.front());
  ready_.pop_front();
  return e;
}

void SseReader::line(std::string_view text) {
  if (!started_) {
    started_ = true;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  if (text.empty()) {
    dispatch();
    return;
  }
  if (text.front() == ':') return;
  std::string_view field = text;
  std::string_view value;
  // A line without a colon is a field name with an empty value. Only one space is dropped, so
  // "data:  x" keeps " x".
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    // The flag is needed because data_ may be empty after a first data line: an empty one and then
    // "x" give "\nx".
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
    if (data_.size() > max_) throw Error(fmt::format("event-stream event larger than {} bytes", max_));
  } else if (field == "event") {
    event_ = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    // Twelve digits at most keep the sum far below the int64 limit. A rejected value leaves the
    // earlier delay in place.
    if (value.empty() || value.size() > 12) return;
    std::int64_t ms = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return;
      ms = ms * 10 + (c - '0');
    }
    retry_ = std::chrono::milliseconds(ms);
  }
}

void SseReader::dispatch() {
  // A data buffer that comes out empty (no data line, or one empty one) is
  // not an event, as EventSource has it.
  if (!has_data_ || data_.empty()) {
    data_.clear();
    has_data_ = false;
    event_.reset();
    return;
  }
  SseEvent e;
  e.data = std::move(data_);
  e.event = std::move(event_);
  // Copied, not moved: later events without an id of their own carry it too.
  e.id = last_id_;
  ready_.push_back(std::move(e));
  data_.clear();
  has_data_ = false;
  // A moved-from optional still counts as set, so without the reset the next event would seem to
  // have a name.
  event_.reset();
}

std::string format_sse_comment(std::string_view text) {
  std::string out;
  for_each_line(text, [&](std::string_view line) {
    out += ':';
    if (!line.empty()) {
      out += ' ';
      out += line;
    }
    out += '\n';
  });
  out += '\n';
  return out;
}

boost::asio::awaitable<bool> SseWriter::send(SseEvent event) {
  return core_->write(format_sse_event(event));
}

// The text is read only once the coroutine starts, so what it views must live until the result is
// awaited.
boost::asio::awaitable<bool> SseWriter::comment(std::string_view text) {
  return core_->write(format_sse_comment(text));
}

boost::asio::awaitable<bool> SseWriter::retry(std::chrono::milliseconds delay) {
  return core_->write(format_sse_retry(delay));
}

void SseWriter::finish_with(SseEvent event) { core_->hold(format_sse_event(event)); }

}  // namespace velmar::base::http
