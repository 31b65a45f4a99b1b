/*
 * Turns log events into single text lines and writes them to a file descriptor, or appends them to
 * a vector while capture is on. Callers ask enabled() first and then call emit(), which does no
 * filtering itself. emit() takes the time, redacts values if a secret is registered, and passes
 * everything to write_line(), which formats and writes under the State mutex. The filter is read
 * without that mutex, through an atomic pointer that init() sets. The current span is kept per
 * thread.
 */
#include "base/log/log.hpp"

#include "base/log/redact.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>

namespace velmar::base::log {
namespace {

struct State {
  std::mutex mu;  // serialises writes so lines never interleave
  // Every filter ever installed: readers hold a pointer without the mutex, so
  // a replaced filter must outlive them. init() runs a handful of times at most.
  std::deque<Filter> filters;
  bool colour = true;
  int fd = STDOUT_FILENO;
  // Not owned. While set, lines go here and none reach fd, so the vector must live until
  // set_capture() replaces the pointer.
  std::vector<std::string>* capture = nullptr;
};

// Built on first use, so logging from static initialisers works whatever order they run in.
State& state() {
  static State s;
  return s;
}

// Read without the mutex on the hot path; it points into State::filters.
std::atomic<const Filter*> g_filter{nullptr};

// Other threads do not see this, so work handed to them must pass its span to emit() explicitly.
thread_local SpanPtr t_current;

// Matches the whole word in any case: "WARN" gives Warn, but "warning" gives nullopt, and
// Filter::parse then rejects the entire text.
std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Padded to five characters so that the text after the level lines up.
const char* level_text(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    default: return "  OFF";
  }
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    default: return "";
  }
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

// UTC, hence the Z. tm_year counts from 1900 and tm_mon from 0. Nanoseconds are cut, not rounded:
// 1234567 becomes "001234".
std::string now_rfc3339_micros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
}

// A template so that an initializer_list and a vector of fields share one layout. Values go in
// unquoted, and the line has no newline; write_line() adds it.
template <class Fields>
std::string format_impl(std::string_view timestamp, Level level, std::string_view spans,
                        std::string_view target, std::string_view message, const Fields& fields,
                        bool colour) {
  std::string out;
  out.reserve(96 + message.size());
  if (colour) out += kDim;
  out += timestamp;
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += level_colour(level);
  out += level_text(level);
  if (colour) out += kReset;
  out += ' ';
  if (!spans.empty()) {
    out += spans;
    out += ' ';
  }
  if (colour) out += kDim;
  out += target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out += message;
  for (const auto& f : fields) {
    out += ' ';
    if (colour) out += kItalic;
    out += f.name;
    if (colour) out += kReset;
    out += '=';
    out += f.value;
  }
  return out;
}

std::string render_fields(const std::vector<Field>& fields) {
  if (fields.empty()) return {};
  std::string out = "{";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ' ';
    first = false;
    out += f.name;
    out += '=';
    out += f.value;
  }
  out += '}';
  return out;
}

}  // namespace

// Copies the parent's finished text and appends its own, so logging an event never walks the
// chain. Each level ends with ':', so parent "conn{id=3}:" and name "turn" give
// "conn{id=3}:turn:".
Span::Span(std::string name, std::vector<Field> fields, std::shared_ptr<const Span> parent)
    : parent_(std::move(parent)) {
  if (parent_) rendered_ = parent_->rendered_;
  rendered_ += name;
  rendered_ += render_fields(fields);
  rendered_ += ':';
}

SpanPtr make_span(std::string name, std::vector<Field> fields, SpanPtr parent) {
  return std::make_shared<const Span>(std::move(name), std::move(fields), std::move(parent));
}

// Guards must end in reverse order of creation and on the thread that created them, because the
// destructor writes the saved span into the slot of the thread it runs on.
SpanGuard::SpanGuard(SpanPtr span) : previous_(std::move(t_current)) { t_current = std::move(span); }
SpanGuard::~SpanGuard() { t_current = std::move(previous_); }
SpanPtr current_span() { return t_current; }

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  std::size_t start = 0;
  // With <=, the empty part after a trailing comma is still visited and skipped. When no comma is
  // left, start becomes size() + 1 and ends the loop.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    // The first '=' splits: "a=b=info" gives target "a" and the unknown level "b=info", so the
    // text is rejected.
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(part);
      if (!lvl) return std::nullopt;
      f.bare_ = *lvl;
    } else {
      auto target = trim(part.substr(0, eq));
      auto lvl = parse_level(trim(part.substr(eq + 1)));
      if (!lvl || !valid_target(target)) return std::nullopt;
      // A target named again replaces its earlier directive.
      auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                               [&](const Directive& d) { return d.target == target; });
      if (same != f.directives_.end()) {
        same->level = *lvl;
      } else {
        f.directives_.push_back({std::string(target), *lvl});
      }
    }
    any = true;
  }
  if (!any) return std::nullopt;
  // Longest prefix first, so the first match is the most specific.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::default_filter() { return *parse("velmar=info"); }

// The first match decides, even when it says no: with "debug,velmar=warn", target "velmar::x" at
// Info (2) fails against Warn (3), and the bare Debug is not consulted. The tests for Off matter
// for an event whose own level is Off, since 5 >= 5 would pass.
bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) == d.target) return level >= d.level && d.level != Level::Off;
  }
  return bare_ != Level::Off && level >= bare_;
}

// A filter given in options wins over the environment even if it does not parse; the default
// filter applies then.
void init(const Options& options) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::optional<Filter> filter;
  if (options.filter) {
    filter = Filter::parse(*options.filter);
  } else if (const char* env = std::getenv("VELMAR_LOG")) {
    filter = Filter::parse(env);
  }
  // push_back on a deque keeps references to existing elements valid, so threads still using the
  // former filter are not disturbed.
  s.filters.push_back(filter ? *filter : Filter::default_filter());
  if (options.colour) {
    s.colour = *options.colour;
  } else {
    const char* nc = std::getenv("NO_COLOR");
    s.colour = !(nc && *nc);
  }
  s.fd = options.sink == Sink::Stderr ? STDERR_FILENO : STDOUT_FILENO;
  // Published only once the filter is complete; pairs with the acquire load in enabled().
  g_filter.store(&s.filters.back(), std::memory_order_release);
}

// Works before init() too: the default filter then applies, so targets starting with "velmar" pass
// from Info up and others are dropped.
bool enabled(Level level, std::string_view target) {
  const Filter* f = g_filter.load(std::memory_order_acquire);
  if (!f) {
    static const Filter def = Filter::default_filter();
    f = &def;
  }
  return f->enabled(level, target);
}

std::string format_line(std::string_view timestamp, Level level, std::string_view spans,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
  return format_impl(timestamp, level, spans, target, message, fields, colour);
}

std::string format_line(std::string_view timestamp, Level level, std::string_view spans,
                        std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool colour) {
  return format_impl(timestamp, level, spans, target, message, fields, colour);
}

namespace {

// Formats with the mutex held because other threads may change colour and capture. Captured lines
// get neither colour nor newline.
template <class Fields>
void write_line(std::string_view ts, Level level, std::string_view spans, std::string_view target,
                std::string_view message, const Fields& fields) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.capture) {
    s.capture->push_back(format_impl(ts, level, spans, target, message, fields, false));
    return;
  }
  std::string line = format_impl(ts, level, spans, target, message, fields, s.colour);
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  // write() may take only part of the line: 30 of 100 bytes moves p by 30 and leaves 70. The mutex
  // stays held, so no other line gets in between. After EINTR nothing was written, and the same
  // bytes are tried again.
  while (left > 0) {
    ssize_t n = ::write(s.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log sink
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// The time is taken before the mutex, so lines from different threads may appear slightly out of
// time order.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields, const SpanPtr& span) {
  std::string ts = now_rfc3339_micros();
  std::string_view spans = span ? std::string_view(span->rendered()) : std::string_view();
  if (!has_registered_secrets()) {
    write_line(ts, level, spans, target, message, fields);
    return;
  }
  // Only values change; names, order and the fixed texts stay as written.
  std::vector<Field> redacted;
  redacted.reserve(fields.size());
  for (const auto& f : fields) redacted.push_back(Field{f.name, redact_secrets(f.value)});
  const std::string clean_spans = redact_secrets(spans);
  const std::string clean_message = redact_secrets(message);
  write_line(ts, level, clean_spans, target, clean_message, redacted);
}

// Appends hold the same mutex, so once this returns no thread is still writing to the former
// vector and its owner may destroy it.
void set_capture(std::vector<std::string>* lines) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.capture = lines;
}

std::size_t captured_count() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.capture ? s.capture->size() : 0;
}

std::vector<std::string> captured_lines() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.capture ? *s.capture : std::vector<std::string>{};
}

}  // namespace velmar::base::log
