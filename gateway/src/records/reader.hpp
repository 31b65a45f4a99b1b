// The streaming record reader: a JSON body read straight into records, member
// by member in document order, each record described by a table of its keys.
// A parsed value cannot serve here: it has merged repeated keys already.
//
// Rules: a key of the record given twice is refused, unknown keys (which may
// repeat) are skipped with their value; null is absence for an optional field
// and refused for required and defaulted ones (a defaulted field keeps the
// record's initial value when its key is missing); integers must be exact and
// in range. With `Options::array_form` a record may also come as an array of
// its values in declaration order, where only defaulted positions may be left
// off the end. Nesting deeper than 64 levels, invalid UTF-8 and anything but
// white space after the value are syntax errors. The first failure in document
// order wins, so a body that goes wrong as a record before it goes wrong as
// JSON is refused as a record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace velmar::gateway::records {

// Why a body did not read. message() is "{reason} at line {l} column {c}",
// with "{path}: " in front for a shape error below the top level. Line and
// column (1-based, the column in bytes) are those of the last byte read: for
// a missing key, the closing brace of its object.
class ReadError : public base::Error {
 public:
  enum class Kind { Syntax, Shape };
  ReadError(Kind kind, std::string path, std::string reason, std::size_t line, std::size_t column);
  Kind kind() const noexcept { return kind_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& reason() const noexcept { return reason_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  Kind kind_;
  std::string path_;
  std::string reason_;
  std::size_t line_;
  std::size_t column_;
};

enum class Presence { Required, Optional, Defaulted };

struct Options {
  bool array_form = false;
  // Above 0: a string named in a refusal is cut to at most this many bytes
  // (at a character boundary) and "…" marks the cut, for texts that go
  // into a log line.
  std::size_t found_string_limit = 0;
};

inline constexpr std::size_t kMaxDepth = 64;

class Cursor;

template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  // Reads the member's value into the record (never a null for an optional
  // field); throws ReadError.
  void (*read)(Cursor&, R&);
};

namespace detail {
enum class Ev : std::uint8_t { ObjBegin, ObjEnd, ArrBegin, ArrEnd, Key, String, Int, Uint, Double, Bool, Null };
struct Event {
  Ev kind;
  bool b = false;
  std::uint32_t str_len = 0;
  std::size_t str_off = 0;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
  } n{};
};
struct Document;
}  // namespace detail

// Where the reader stands in the document. Readers of members call one of
// the typed reads, `list` or `record`.
class Cursor {
 public:
  // Each refuses any other JSON type: "a string", "a boolean", "i64", "u64",
  // "u32" (out of range: "invalid value: integer `n`, expected u64").
  std::string string();
  bool boolean();
  std::int64_t i64();
  std::uint64_t u64();
  std::uint32_t u32();
  // Skips one value whatever it is.
  void skip();
  // A list ("a sequence"); each element is read by `element(cursor)` with
  // "[n]" on the path.
  template <class T, class F>
  std::vector<T> list(F&& element) {
    begin_list();
    std::vector<T> out;
    for (std::size_t i = 0; next_element(i); ++i) {
      out.push_back(element(*this));
      pop_path();
    }
    return out;
  }
  // A record: `name` is its expectation text ("struct TelegramChat"), the
  // fields in declaration order (at most 64).
  template <class R, std::size_t N>
  void record(std::string_view name, const std::array<Field<R>, N>& fields, R& out);

  // Used by the readers; public for the templates.
  explicit Cursor(const detail::Document& doc) : doc_(&doc) {}
  [[noreturn]] void fail(std::string reason) const;
  bool take_null();
  void pop_path();
  bool begin_record(std::string_view name);  // true: the array form
  bool next_key(std::string_view& key);      // false at the object's end
  void push_key(std::string_view key);
  bool next_position(std::size_t index);     // false at the array's end (consumed)
  void end_positions(std::string_view name, std::size_t count);
  [[noreturn]] void fail_length(std::size_t read, std::string_view name, std::size_t count) const;

 private:
  struct Segment {
    std::string_view key;  // empty with index set: a list position
    std::size_t index;
    bool is_index;
  };
  void begin_list();
  void skip_rest(std::size_t depth);
  bool next_element(std::size_t index);
  const detail::Event& peek();
  const detail::Event& take();
  std::string_view text(const detail::Event& e) const;
  std::string path() const;
  [[noreturn]] void fail_type(const detail::Event& e, std::string_view expected) const;

  const detail::Document* doc_;
  std::size_t pos_ = 0;
  std::vector<Segment> path_;
};

template <class R, std::size_t N>
void Cursor::record(std::string_view name, const std::array<Field<R>, N>& fields, R& out) {
  static_assert(N <= 64, "a record of at most 64 fields");
  if (begin_record(name)) {
    bool ended = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!ended && !next_position(i)) ended = true;
      if (ended) {
        if (fields[i].presence != Presence::Defaulted) fail_length(i, name, N);
        continue;
      }
      if (fields[i].presence != Presence::Optional || !take_null()) fields[i].read(*this, out);
      pop_path();
    }
    if (!ended) end_positions(name, N);
    return;
  }
  std::uint64_t seen = 0;
  std::string_view key;
  while (next_key(key)) {
    std::size_t i = 0;
    while (i < N && fields[i].key != key) ++i;
    if (i == N) {
      skip();
      continue;
    }
    if (seen & (std::uint64_t{1} << i)) fail("duplicate field `" + std::string(key) + "`");
    seen |= std::uint64_t{1} << i;
    push_key(key);
    if (fields[i].presence != Presence::Optional || !take_null()) fields[i].read(*this, out);
    pop_path();
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i))) {
      fail("missing field `" + std::string(fields[i].key) + "`");
    }
  }
}

// An optional member's record (present, not null) read into its slot:
//   {"user", Presence::Optional, [](Cursor& c, E& r) { emplace_record<User, read_user>(c, r.user); }}
template <class T, void (*Read)(Cursor&, T&)>
void emplace_record(Cursor& c, std::optional<T>& slot) {
  slot.emplace();
  Read(c, *slot);
}

// A list member whose elements are records of `Read`.
template <class T, void (*Read)(Cursor&, T&)>
std::vector<T> list_of(Cursor& c) {
  return c.list<T>([](Cursor& c) {
    T element{};
    Read(c, element);
    return element;
  });
}

// Reads the whole body as one value by `read`; throws ReadError.
void read_document(std::string_view body, const Options& options, void* out, void (*read)(Cursor&, void*));

template <class R>
R read_body(std::string_view body, const Options& options, void (*read)(Cursor&, R&)) {
  R out{};
  struct Thunk {
    static void call(Cursor& c, void* p) {
      auto* self = static_cast<std::pair<R*, void (*)(Cursor&, R&)>*>(p);
      self->second(c, *self->first);
    }
  };
  std::pair<R*, void (*)(Cursor&, R&)> ctx{&out, read};
  read_document(body, options, &ctx, &Thunk::call);
  return out;
}

}  // namespace velmar::gateway::records
