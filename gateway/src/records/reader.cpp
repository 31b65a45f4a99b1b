/*
 * Turns a JSON body into a flat list of events and lets a `Cursor` walk that list to fill records.
 * `read_document` runs `tokenize` first, then the caller's reader, and last reports a syntax error
 * that the reader did not run into. Events hold no byte positions: when something is refused,
 * `locate` parses the body again to find the byte, and `line_column` turns it into line and
 * column. The events and the arena must not change once the cursor exists, since it hands out
 * references and views into them.
 */
#include "gateway/src/records/reader.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>

#include <limits>
#include <optional>

#include "gateway/src/records/found.hpp"

namespace velmar::gateway::records {

namespace detail {

// The body as a list of events, and the syntax error that ended it early.
struct Document {
  std::string_view body;
  Options options;
  std::vector<Event> events;
  std::string arena;  // the texts of keys and strings, escapes decoded
  struct Syntax {
    std::string reason;
    std::size_t at;  // byte index of the last byte read
  };
  // Set by `tokenize` without throwing: the events before the error stay readable, so a shape
  // error among them is reported first.
  std::optional<Syntax> syntax;
};

}  // namespace detail

namespace {

using detail::Document;
using detail::Ev;
using detail::Event;

// The basic_parser handler: records every complete value and key as an event;
// with `count_only` it only counts them (locating a refusal).
struct Tokenizer {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Document* doc;
  bool count_only;
  std::size_t count = 0;
  // Counting: the event looked for, and whether it was a number.
  std::size_t target = std::numeric_limits<std::size_t>::max();
  bool target_is_number = false;

  Tokenizer(Document* d, bool only_count) : doc(d), count_only(only_count) {}

  Event& push(Ev kind, bool number = false) {
    if (count == target) target_is_number = number;
    ++count;
    // Gives the callers something to write their value into while counting, where nothing is kept
    // and `doc` may be null.
    static thread_local Event scratch{};
    if (count_only) return scratch;
    return doc->events.emplace_back(Event{kind});
  }
  void push_text(Ev kind, boost::json::string_view s, std::size_t n) {
    if (count_only) {
      push(kind);
      return;
    }
    // Earlier parts of the text are in the arena already; `s` is only the last one and `n` the
    // whole length. With 10 bytes held before the text, a part of 2 and a last part of 3, the
    // arena stands at 12 and the start is 12 - (5 - 3) = 10.
    const std::size_t start = doc->arena.size() - (n - s.size());
    doc->arena.append(s.data(), s.size());
    Event& e = push(kind);
    e.str_off = start;
    e.str_len = static_cast<std::uint32_t>(n);
  }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return push(Ev::ArrBegin), true; }
  bool on_array_end(std::size_t, boost::json::error_code&) { return push(Ev::ArrEnd), true; }
  bool on_object_begin(boost::json::error_code&) { return push(Ev::ObjBegin), true; }
  bool on_object_end(std::size_t, boost::json::error_code&) { return push(Ev::ObjEnd), true; }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!count_only) doc->arena.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, boost::json::error_code&) {
    return push_text(Ev::String, s, n), true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!count_only) doc->arena.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t n, boost::json::error_code&) {
    return push_text(Ev::Key, s, n), true;
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    push(Ev::Int, true).n.i = i;
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    push(Ev::Uint, true).n.u = u;
    return true;
  }
  bool on_double(double d, boost::json::string_view, boost::json::error_code&) {
    push(Ev::Double, true).n.d = d;
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    push(Ev::Bool).b = b;
    return true;
  }
  bool on_null(boost::json::error_code&) { return push(Ev::Null), true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

using Parser = boost::json::basic_parser<Tokenizer>;

boost::json::parse_options parse_options() {
  boost::json::parse_options o;
  o.max_depth = kMaxDepth;
  return o;
}

std::string syntax_reason(const boost::json::error_code& ec) {
  if (ec == boost::json::error::too_deep) return fmt::format("nesting deeper than {} levels", kMaxDepth);
  return ec.message();
}

std::size_t locate(const Document& doc, std::size_t index);

void tokenize(Document& doc) {
  Parser p(parse_options(), &doc, false);
  doc.events.reserve(doc.body.size() / 6 + 4);
  doc.arena.reserve(doc.body.size() / 2);
  boost::json::error_code ec;
  // `write_some` ends without an error at the first byte that is neither the value nor white space
  // after it: `1 x` returns 2, and the size test below has to catch the leftover.
  const std::size_t n = p.write_some(false, doc.body.data(), doc.body.size(), ec);
  if (ec) {
    // Where the parser stopped: the byte that made the error.
    doc.syntax = Document::Syntax{syntax_reason(ec), locate(doc, std::numeric_limits<std::size_t>::max())};
  } else if (n < doc.body.size()) {
    doc.syntax = Document::Syntax{boost::json::make_error_code(boost::json::error::extra_data).message(), n};
  }
}

// The byte index of the last byte read when event `index` completed (or,
// for no such event, when the parser failed): the body fed again in blocks
// until the event is passed, then byte by byte through the block that holds
// it. Only a refusal pays for it.
std::size_t locate(const Document& doc, std::size_t index) {
  const std::string_view body = doc.body;
  const std::size_t last = body.empty() ? 0 : body.size() - 1;
  constexpr std::size_t kBlock = 4096;
  std::size_t block_start = 0;
  {
    Parser p(parse_options(), nullptr, true);
    boost::json::error_code ec;
    // Coarse pass: `block_start` moves only past blocks in which neither the event nor an error
    // came, so the pass byte by byte has at most one block to search.
    for (std::size_t at = 0; at < body.size(); at += kBlock) {
      const std::size_t len = std::min(kBlock, body.size() - at);
      p.write_some(true, body.data() + at, len, ec);
      // `index` counts from 0, so event 2 is complete once 3 are counted. The largest index is
      // never passed, which leaves the parser's error as the only early stop.
      if (ec || p.handler().count > index) break;
      block_start = at + len;
    }
  }
  Parser p(parse_options(), nullptr, true);
  p.handler().target = index;
  boost::json::error_code ec;
  if (block_start > 0) p.write_some(true, body.data(), block_start, ec);
  for (std::size_t at = block_start; at < body.size(); ++at) {
    p.write_some(true, body.data() + at, 1, ec);
    if (ec) return at;
    // In `[12,3]` the event for 12 arrives with the comma at index 3 and the answer is 2; a string
    // or a bracket completes on its own last byte.
    if (p.handler().count > index) {
      // A number is complete only at the byte after it.
      return p.handler().target_is_number && at > 0 ? at - 1 : at;
    }
  }
  p.write_some(false, nullptr, 0, ec);
  if (!ec && p.handler().count > index && p.handler().target_is_number) return last;
  return last;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view body, std::size_t at) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  // A newline at `at` itself still belongs to the line it ends. For `{`, a newline and `x` with
  // `at` 2, the second line starts at 2 and the column is 1.
  for (std::size_t i = 0; i < at && i < body.size(); ++i) {
    if (body[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, at - line_start + 1};
}

[[noreturn]] void throw_syntax(const Document& doc) {
  const auto [line, column] = line_column(doc.body, doc.syntax->at);
  throw ReadError(ReadError::Kind::Syntax, "", doc.syntax->reason, line, column);
}

}  // namespace

// The base is built before the members, so the message is formatted from `path` and `reason` while
// both still hold their text; only then are they moved from.
ReadError::ReadError(Kind kind, std::string path, std::string reason, std::size_t line, std::size_t column)
    : base::Error(path.empty() ? fmt::format("{} at line {} column {}", reason, line, column)
                               : fmt::format("{}: {} at line {} column {}", path, reason, line, column)),
      kind_(kind),
      path_(std::move(path)),
      reason_(std::move(reason)),
      line_(line),
      column_(column) {}

const Event& Cursor::peek() {
  // The events run out where parsing failed, so the syntax error surfaces only when the reader
  // gets that far.
  if (pos_ >= doc_->events.size()) throw_syntax(*doc_);
  return doc_->events[pos_];
}

const Event& Cursor::take() {
  const Event& e = peek();
  ++pos_;
  return e;
}

std::string_view Cursor::text(const Event& e) const {
  return std::string_view(doc_->arena).substr(e.str_off, e.str_len);
}

std::string Cursor::path() const {
  std::string out;
  for (const auto& s : path_) {
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

void Cursor::fail(std::string reason) const {
  // `pos_` stands after the event taken last, and that event gives the location. Callers therefore
  // take the offending event before they fail; a missing key is reported at the closing brace
  // because `next_key` has just taken it.
  const std::size_t at = locate(*doc_, pos_ == 0 ? 0 : pos_ - 1);
  const auto [line, column] = line_column(doc_->body, at);
  throw ReadError(ReadError::Kind::Shape, path(), std::move(reason), line, column);
}

void Cursor::fail_type(const Event& e, std::string_view expected) const {
  std::string found;
  switch (e.kind) {
    case Ev::Null: found = found_null(); break;
    case Ev::Bool: found = found_bool(e.b); break;
    case Ev::Int: found = found_integer(e.n.i); break;
    case Ev::Uint: found = found_integer(e.n.u); break;
    case Ev::Double: found = found_float(e.n.d); break;
    case Ev::String: found = found_string(text(e), doc_->options.found_string_limit); break;
    case Ev::ArrBegin: found = std::string(kFoundSequence); break;
    case Ev::ObjBegin: found = std::string(kFoundMap); break;
    default: found = std::string(kFoundMap); break;
  }
  fail(invalid_type(found, expected));
}

// `depth` is the number of containers open and not yet closed. Counting replaces recursion, and
// the matching end event is consumed too. For `[[1],2]`, entered after its first bracket, it goes
// 1, 2, 1, 0.
void Cursor::skip_rest(std::size_t depth) {
  while (depth > 0) {
    const Event& e = take();
    if (e.kind == Ev::ArrBegin || e.kind == Ev::ObjBegin) ++depth;
    if (e.kind == Ev::ArrEnd || e.kind == Ev::ObjEnd) --depth;
  }
}

std::string Cursor::string() {
  const Event& e = take();
  if (e.kind != Ev::String) fail_type(e, "a string");
  return std::string(text(e));
}

bool Cursor::boolean() {
  const Event& e = take();
  if (e.kind != Ev::Bool) fail_type(e, "a boolean");
  return e.b;
}

std::int64_t Cursor::i64() {
  const Event& e = take();
  if (e.kind == Ev::Int) return e.n.i;
  // The parser reports an integer as `Int` whenever it fits an `int64`, so a `Uint` here is above
  // that range: the right type with a wrong value.
  if (e.kind == Ev::Uint) fail(invalid_value(found_integer(e.n.u), "i64"));
  fail_type(e, "i64");
}

std::uint64_t Cursor::u64() {
  const Event& e = take();
  if (e.kind == Ev::Uint) return e.n.u;
  // Small numbers arrive as `Int` too: 5 is accepted here and -1 refused as an invalid value.
  if (e.kind == Ev::Int) {
    if (e.n.i < 0) fail(invalid_value(found_integer(e.n.i), "u64"));
    return static_cast<std::uint64_t>(e.n.i);
  }
  fail_type(e, "u64");
}

std::uint32_t Cursor::u32() {
  const Event& e = take();
  if (e.kind == Ev::Int && e.n.i >= 0 && e.n.i <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(e.n.i);
  }
  // An integer that gets here is negative or above 4294967295; 1.0 goes on to `fail_type` as a
  // floating point.
  if (e.kind == Ev::Int) fail(invalid_value(found_integer(e.n.i), "u32"));
  if (e.kind == Ev::Uint) fail(invalid_value(found_integer(e.n.u), "u32"));
  fail_type(e, "u32");
}

void Cursor::skip() {
  const Event& e = take();
  if (e.kind == Ev::ArrBegin || e.kind == Ev::ObjBegin) skip_rest(1);
}

bool Cursor::take_null() {
  if (peek().kind != Ev::Null) return false;
  ++pos_;
  return true;
}

void Cursor::pop_path() {
  if (!path_.empty()) path_.pop_back();
}

void Cursor::push_key(std::string_view key) { path_.push_back(Segment{key, 0, false}); }

void Cursor::begin_list() {
  const Event& e = take();
  if (e.kind != Ev::ArrBegin) fail_type(e, "a sequence");
}

// Puts the position on the path but leaves the element unread. Each true must be matched by one
// `pop_path` after the element is read, or later paths would name the wrong place.
bool Cursor::next_element(std::size_t index) {
  if (peek().kind == Ev::ArrEnd) {
    ++pos_;
    return false;
  }
  path_.push_back(Segment{{}, index, true});
  return true;
}

bool Cursor::begin_record(std::string_view name) {
  const Event& e = take();
  if (e.kind == Ev::ObjBegin) return false;
  if (e.kind == Ev::ArrBegin && doc_->options.array_form) return true;
  fail_type(e, name);
}

bool Cursor::next_key(std::string_view& key) {
  // After `begin_record` or a fully read value, the next event can only be a key or the object's
  // end, hence the single test. A reader that leaves part of its value unread breaks this.
  const Event& e = take();
  if (e.kind == Ev::ObjEnd) return false;
  key = text(e);
  return true;
}

bool Cursor::next_position(std::size_t index) { return next_element(index); }

void Cursor::end_positions(std::string_view name, std::size_t count) {
  if (peek().kind == Ev::ArrEnd) {
    ++pos_;
    return;
  }
  // Steps over the first surplus event only so that `fail` points at it.
  ++pos_;
  fail(fmt::format("trailing elements after {} with {} element{}", name, count, count == 1 ? "" : "s"));
}

void Cursor::fail_length(std::size_t read, std::string_view name, std::size_t count) const {
  fail(fmt::format("invalid length {}, expected {} with {} element{}", read, name, count, count == 1 ? "" : "s"));
}

void read_document(std::string_view body, const Options& options, void* out, void (*read)(Cursor&, void*)) {
  Document doc;
  doc.body = body;
  doc.options = options;
  tokenize(doc);
  Cursor cursor(doc);
  read(cursor, out);
  // Reached with a syntax error set when the value itself read well, as with `1 x`: `out` has been
  // filled by then, and the body is still refused.
  if (doc.syntax) throw_syntax(doc);
}

}  // namespace velmar::gateway::records
