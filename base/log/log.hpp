// Structured logging: one plain-text line per event on standard output (or
// standard error, for modes whose standard output is a protocol stream).
//
//   VLOG_INFO("velmar_core::config", "config loaded", log::kv("path", path));
//
// Fields are only formatted when the event passes the filter. The filter comes
// from VELMAR_LOG (directives "target=level" or a bare level, comma separated;
// the longest matching target prefix wins), default "velmar=info"; an invalid
// filter silently gives the default.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmar::base::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Field {
  std::string_view name;
  std::string value;
};

// A field whose value is formatted with fmt ("{}").
template <class T>
Field kv(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}
inline Field kv(std::string_view name, std::string value) { return Field{name, std::move(value)}; }
inline Field kv(std::string_view name, std::string_view value) { return Field{name, std::string(value)}; }
inline Field kv(std::string_view name, const char* value) { return Field{name, std::string(value)}; }

// A named scope with fields that prefixes every event logged inside it:
// "conn{id=3}:turn: target: message". Spans are values; an event can be
// given a span chain explicitly (coroutines hop threads), and SpanGuard makes
// a span current for synchronous code on this thread.
class Span {
 public:
  Span(std::string name, std::vector<Field> fields = {}, std::shared_ptr<const Span> parent = nullptr);
  const std::string& rendered() const noexcept { return rendered_; }  // "outer:inner{a=1}:"

 private:
  std::shared_ptr<const Span> parent_;
  std::string rendered_;
};
using SpanPtr = std::shared_ptr<const Span>;

class SpanGuard {
 public:
  explicit SpanGuard(SpanPtr span);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  SpanPtr previous_;
};
SpanPtr current_span();
// A new span under `parent` (by default the current one).
SpanPtr make_span(std::string name, std::vector<Field> fields = {}, SpanPtr parent = current_span());

enum class Sink { Stdout, Stderr };

struct Options {
  Sink sink = Sink::Stdout;
  // nullopt: read NO_COLOR (colour unless set non-empty).
  std::optional<bool> colour;
  // nullopt: read VELMAR_LOG.
  std::optional<std::string> filter;
};

// Sets up logging once for the process; later calls replace the settings.
void init(const Options& options = {});

// A level filter: comma-separated directives, each "target=level" or a bare
// level (trace, debug, info, warn, error, off; any case). An event passes the
// directive whose target is the longest plain-string prefix of its target
// ("velmar" covers "velmar_core::config"); an event no directive covers
// passes the bare level, if one was given, and is off otherwise. A target
// named twice keeps its last level.
class Filter {
 public:
  // nullopt when the text is not a valid filter (no directive at all, an
  // unknown level, a malformed target).
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_filter();  // "velmar=info"
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;
  Level bare_ = Level::Off;
};

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}, const SpanPtr& span = current_span());

// Formats one line as the sink would write it (without colour when colour is false).
std::string format_line(std::string_view timestamp, Level level, std::string_view spans,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);
std::string format_line(std::string_view timestamp, Level level, std::string_view spans,
                        std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool colour);

// Test seam: capture lines (without colour) instead of writing them. Pass
// nullptr to restore the sink.
void set_capture(std::vector<std::string>* lines);
// Lines captured so far (read under the sink's lock, so tests may poll it).
std::size_t captured_count();
// A copy of the lines captured so far, taken under the sink's lock: the
// capture grows (and reallocates) on the threads that log while a test reads.
std::vector<std::string> captured_lines();

}  // namespace velmar::base::log

#define VLOG(level, target, message, ...)                                        \
  do {                                                                           \
    if (::velmar::base::log::enabled((level), (target)))                         \
      ::velmar::base::log::emit((level), (target), (message), {__VA_ARGS__});    \
  } while (0)
#define VLOG_TRACE(target, message, ...) VLOG(::velmar::base::log::Level::Trace, target, message __VA_OPT__(,) __VA_ARGS__)
#define VLOG_DEBUG(target, message, ...) VLOG(::velmar::base::log::Level::Debug, target, message __VA_OPT__(,) __VA_ARGS__)
#define VLOG_INFO(target, message, ...) VLOG(::velmar::base::log::Level::Info, target, message __VA_OPT__(,) __VA_ARGS__)
#define VLOG_WARN(target, message, ...) VLOG(::velmar::base::log::Level::Warn, target, message __VA_OPT__(,) __VA_ARGS__)
#define VLOG_ERROR(target, message, ...) VLOG(::velmar::base::log::Level::Error, target, message __VA_OPT__(,) __VA_ARGS__)
