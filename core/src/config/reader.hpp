// The record reader: reads a configuration record from a TOML value by a
// descriptor table (key, member, kind, value reader). One reader serves the
// root `Config`, every section, the platform sections and the user cron file.
//
// Rules it applies to every record:
//  - written forms: a table, an inline table, or an array whose elements are
//    the values of the keys in declaration order;
//  - keys are matched exactly; an undefined key is skipped (or rejected when
//    the record denies unknown keys);
//  - keys are read in document order (toml++ tables are sorted by name, so the
//    entries are re-sorted by source position), so the first error in document
//    order is the one reported;
//  - after the last key, a missing required key fails, an optional one stays
//    absent, a defaulted one takes its default;
//  - errors carry the key path from the root and the line and column.
// Error texts never quote a string value from the document: it may be a token.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "base/error/error.hpp"

namespace velmar::core::config {

enum class ReadErrorKind : std::uint8_t {
  Syntax,          // the TOML parser refused the document
  WrongType,       // a value of another TOML type than the key's
  InvalidValue,    // an integer outside the key's range
  MissingKey,      // a required key is missing
  DuplicateKey,    // a record met a second value for a key
  UnknownVariant,  // an enumeration text outside its list
  InvalidLength,   // the array form ended before a key without default
  UnknownField,    // an undefined key in a record that rejects them
};

struct SourcePosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const SourcePosition&, const SourcePosition&) = default;
};

// One reading error. message() is "`path`, line L, column C: detail" (the
// path and the position only where known).
class ReadError : public base::Error {
 public:
  ReadError(ReadErrorKind kind, std::string detail, std::string path, std::optional<SourcePosition> position);
  ReadErrorKind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  const std::string& path() const noexcept { return path_; }
  const std::optional<SourcePosition>& position() const noexcept { return position_; }

 private:
  ReadErrorKind kind_;
  std::string detail_;
  std::string path_;
  std::optional<SourcePosition> position_;
};

// A key that a record does not define and skipped: the key path of its
// record ("pool", "cron.jobs[0]"; empty at the top level), the key as
// written, and the record's own key nearest to it within two edits, if any.
struct UnknownKey {
  std::string section;
  std::string key;
  std::optional<std::string> suggestion;
  friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
};

// The keys from the root to the value being read; rendered only for errors.
// A path made with a list notes every key a record skips there, in document
// order; without one, skipped keys leave no trace.
class KeyPath {
 public:
  KeyPath() = default;
  explicit KeyPath(std::vector<UnknownKey>* skipped) : skipped_(skipped) {}
  std::vector<UnknownKey>* skipped() const noexcept { return skipped_; }
  void push(std::string_view key) { segments_.push_back(Segment{key, 0, false}); }
  void push(std::size_t index) { segments_.push_back(Segment{{}, index, true}); }
  void pop() { segments_.pop_back(); }
  std::string str() const;  // "cron.jobs[0].schedule"

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  std::vector<Segment> segments_;
  std::vector<UnknownKey>* skipped_ = nullptr;
};

// Pushes a segment for the scope of a block.
class PathScope {
 public:
  template <class S>
  PathScope(KeyPath& path, S segment) : path_(path) {
    path_.push(segment);
  }
  ~PathScope() { path_.pop(); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  KeyPath& path_;
};

// Throws a ReadError for the value `node` at `path`.
[[noreturn]] void fail(ReadErrorKind kind, std::string detail, const KeyPath& path, const toml::node* node);
// "invalid type: <found>, expected <expected>".
[[noreturn]] void fail_type(const toml::node& node, std::string_view expected, const KeyPath& path);
// The TOML type name of a node: "string", "integer", "table", ...
std::string_view type_name(const toml::node& node);

template <class T>
using Reader = std::function<T(const toml::node&, KeyPath&)>;

// ----- value readers -----
Reader<bool> boolean();
Reader<std::string> string();
Reader<std::uint64_t> u64();
Reader<std::uint32_t> u32();
Reader<std::vector<std::string>> string_list();
// A table or inline table whose every value is a string.
Reader<std::map<std::string, std::string>> string_map();

// An array whose every element is read by `element`. A table fails with a
// wrong-type error that expects a sequence.
template <class T>
Reader<std::vector<T>> list_of(Reader<T> element) {
  return [element = std::move(element)](const toml::node& node, KeyPath& path) {
    const toml::array* array = node.as_array();
    if (array == nullptr) fail_type(node, "a sequence", path);
    std::vector<T> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      PathScope scope(path, i);
      out.push_back(element((*array)[i], path));
    }
    return out;
  };
}

// How an enumeration's text is prepared before it is compared.
enum class Fold : std::uint8_t {
  Exact,                 // compared as written
  Lower,                 // full Unicode lower-casing
  LowerHyphenUnderscore  // lower-casing, then every "-" becomes "_"
};

// An enumeration read from a string. `accepted` maps the prepared text to a
// value; `listed` are the texts an unknown-variant error names.
template <class E>
Reader<E> enumeration(std::vector<std::pair<std::string, E>> accepted, std::vector<std::string> listed, Fold fold);

// Prepares an enumeration text as `fold` says.
std::string fold_text(std::string_view text, Fold fold);
[[noreturn]] void fail_variant(const toml::node& node, std::string_view text, const std::vector<std::string>& listed,
                               const KeyPath& path);

template <class E>
Reader<E> enumeration(std::vector<std::pair<std::string, E>> accepted, std::vector<std::string> listed, Fold fold) {
  return [accepted = std::move(accepted), listed = std::move(listed), fold](const toml::node& node, KeyPath& path) {
    const auto* text = node.as_string();
    if (text == nullptr) fail_type(node, "a string", path);
    const std::string folded = fold_text(text->get(), fold);
    for (const auto& [word, value] : accepted) {
      if (word == folded) return value;
    }
    fail_variant(node, folded, listed, path);
  };
}

// ----- records -----

enum class FieldKind : std::uint8_t {
  Required,         // missing: a missing-key error
  Optional,         // missing: absent; the array form still needs its element
  OptionalDefault,  // missing: absent, in every written form
  Defaulted,        // missing: the default
};

template <class R>
struct Field {
  std::string_view key;
  FieldKind kind;
  std::function<void(R&, const toml::node&, KeyPath&)> read;
  // Defaulted keys only; null keeps the value of a default-constructed R.
  std::function<void(R&)> fill_default;
};

template <class R, class T>
Field<R> required(std::string_view key, T R::*member, std::type_identity_t<Reader<T>> reader) {
  return {key, FieldKind::Required,
          [member, reader = std::move(reader)](R& r, const toml::node& n, KeyPath& p) { r.*member = reader(n, p); },
          nullptr};
}

template <class R, class T>
Field<R> optional(std::string_view key, std::optional<T> R::*member, std::type_identity_t<Reader<T>> reader,
                      FieldKind kind = FieldKind::Optional) {
  return {key, kind,
          [member, reader = std::move(reader)](R& r, const toml::node& n, KeyPath& p) { r.*member = reader(n, p); },
          nullptr};
}

template <class R, class T>
Field<R> defaulted(std::string_view key, T R::*member, std::type_identity_t<Reader<T>> reader,
                       std::type_identity_t<std::function<T()>> make = nullptr) {
  std::function<void(R&)> fill;
  if (make) fill = [member, make = std::move(make)](R& r) { r.*member = make(); };
  return {key, FieldKind::Defaulted,
          [member, reader = std::move(reader)](R& r, const toml::node& n, KeyPath& p) { r.*member = reader(n, p); },
          std::move(fill)};
}

namespace detail {
// The entries of a table in document order.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_order(const toml::table& table);
[[noreturn]] void fail_unknown_field(const toml::node& node, std::string_view key,
                                     const std::vector<std::string_view>& keys, KeyPath& path);
// The key of `keys` fewest edits away from `key` (an edit: one character
// inserted, removed, replaced, or two neighbours swapped), if at most two;
// on a tie the one listed first.
std::optional<std::string> nearest_key(std::string_view key, const std::vector<std::string_view>& keys);
// Notes `key` as skipped in the record at `path`, when the path keeps a list.
void note_skipped(KeyPath& path, std::string_view key, const std::vector<std::string_view>& keys);
}  // namespace detail

// The descriptor table of one record type R (R must be default-constructible;
// member initialisers hold the constant defaults).
template <class R>
class RecordReader {
 public:
  RecordReader(std::string name, std::vector<Field<R>> fields, bool deny_unknown = false)
      : name_(std::move(name)), fields_(std::move(fields)), deny_unknown_(deny_unknown) {}

  const std::string& name() const noexcept { return name_; }

  // Reads R from a table, an inline table or an array.
  R read(const toml::node& node, KeyPath& path) const {
    if (const toml::table* table = node.as_table()) return read_table(*table, path);
    if (const toml::array* array = node.as_array()) return read_array(*array, path);
    fail_type(node, "struct " + name_, path);
  }

  R read(const toml::node& node) const {
    KeyPath path;
    return read(node, path);
  }

  // The record with every key missing: defaulted keys filled, optional ones
  // absent. Required keys keep R's initial value (callers use this only for
  // records without required keys).
  R make_default() const {
    R r{};
    for (const auto& f : fields_) {
      if (f.kind == FieldKind::Defaulted && f.fill_default) f.fill_default(r);
    }
    return r;
  }

  Reader<R> reader() const {
    return [this](const toml::node& n, KeyPath& p) { return read(n, p); };
  }

 private:
  R read_table(const toml::table& table, KeyPath& path) const {
    R r{};
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& [key, value] : detail::entries_in_order(table)) {
      const std::string_view name = key->str();
      std::size_t i = 0;
      while (i < fields_.size() && fields_[i].key != name) ++i;
      if (i == fields_.size()) {
        if (deny_unknown_) {
          PathScope scope(path, name);
          detail::fail_unknown_field(*value, name, keys(), path);
        }
        detail::note_skipped(path, name, keys());
        continue;
      }
      PathScope scope(path, name);
      if (seen[i]) fail(ReadErrorKind::DuplicateKey, "duplicate field `" + std::string(name) + "`", path, value);
      seen[i] = true;
      fields_[i].read(r, *value, path);
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i]) continue;
      const auto& f = fields_[i];
      if (f.kind == FieldKind::Required) {
        fail(ReadErrorKind::MissingKey, "missing field `" + std::string(f.key) + "`", path, &table);
      }
      if (f.kind == FieldKind::Defaulted && f.fill_default) f.fill_default(r);
    }
    return r;
  }

  R read_array(const toml::array& array, KeyPath& path) const {
    R r{};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const auto& f = fields_[i];
      if (i < array.size()) {
        PathScope scope(path, f.key);
        f.read(r, array[i], path);
        continue;
      }
      if (f.kind == FieldKind::Defaulted) {
        if (f.fill_default) f.fill_default(r);
      } else if (f.kind != FieldKind::OptionalDefault) {
        fail(ReadErrorKind::InvalidLength,
             "invalid length " + std::to_string(i) + ", expected struct " + name_ + " with " +
                 std::to_string(fields_.size()) + " elements",
             path, &array);
      }
    }
    return r;
  }

  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_) out.push_back(f.key);
    return out;
  }

  std::string name_;
  std::vector<Field<R>> fields_;
  bool deny_unknown_;
};

// A record field whose value is read by `record` (Defaulted: the record's default).
template <class R, class S>
Field<R> defaulted_record(std::string_view key, S R::*member, const RecordReader<S>& record) {
  return defaulted<R, S>(key, member, record.reader(), [&record] { return record.make_default(); });
}

// Parses a TOML document; a syntax error becomes a ReadError of kind Syntax
// whose text holds the parser's description (without quoted document text)
// and the position.
toml::table parse_toml(std::string_view text);

}  // namespace velmar::core::config
