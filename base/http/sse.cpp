#include "base/http/sse.hpp"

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

boost::asio::awaitable<bool> SseWriter::comment(std::string_view text) {
  return core_->write(format_sse_comment(text));
}

}  // namespace velmar::base::http
