#include "base/json/strict.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value_stack.hpp>

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <unordered_set>
#include <vector>

namespace velmar::base::json {
namespace bj = boost::json;
using boost::system::error_code;

namespace {

enum class StrictError { duplicate_key = 1, out_of_range = 2 };

// The step of an array element in the paths mode; only "*" matches it.
constexpr std::string_view kElementStep{"\0[]", 3};

// Keys seen in one open object. Small objects are scanned; past a handful of
// keys a hash set keeps a hostile object with many keys linear.
class KeySet {
 public:
  // False when `key` was already present.
  bool insert(std::string_view key) {
    if (big_.empty()) {
      for (const auto& k : small_)
        if (k == key) return false;
      if (small_.size() < kSmall) {
        small_.emplace_back(key);
        return true;
      }
      for (auto& k : small_) big_.insert(std::move(k));
      small_.clear();
    }
    return big_.emplace(key).second;
  }
  void clear() {
    small_.clear();
    big_.clear();
  }

 private:
  static constexpr std::size_t kSmall = 16;
  std::vector<std::string> small_;
  std::unordered_set<std::string> big_;
};

struct Handler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  std::vector<KeySet> keys;  // one per open object; entries past `open` are kept for reuse
  std::size_t open = 0;
  std::size_t depth = 0;  // open arrays and objects
  const std::vector<std::string>* unique_keys = nullptr;  // the named-keys mode
  const std::vector<std::vector<std::string>>* last_value_paths = nullptr;  // the paths mode
  // The paths mode: the step into each open container from its parent, and
  // for each open object whether a repeat there keeps the last value.
  std::vector<std::string> steps;
  std::vector<bool> container_is_object;
  std::vector<bool> keeps_last;
  std::string last_key;
  std::string key_part;
  std::string duplicate;  // the repeated key, when that stopped the parse
  std::string_view input;  // the whole text, to place a repeated key
  std::optional<std::size_t> duplicate_at;  // offset of its opening quote

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  // The step from the innermost open container to a value starting now.
  std::string step_here() const {
    if (container_is_object.empty()) return {};
    return container_is_object.back() ? last_key : std::string(kElementStep);
  }
  bool path_listed() const {
    for (const auto& path : *last_value_paths) {
      if (path.size() != steps.size()) continue;
      bool all = true;
      for (std::size_t i = 0; i < path.size() && all; ++i)
        all = path[i] == "*" || (path[i] == steps[i] && steps[i] != kElementStep);
      if (all) return true;
    }
    return false;
  }
  void enter(bool object) {
    if (!last_value_paths) return;
    if (!container_is_object.empty()) steps.push_back(step_here());
    container_is_object.push_back(object);
    if (object) keeps_last.push_back(path_listed());
  }
  void leave(bool object) {
    if (!last_value_paths) return;
    container_is_object.pop_back();
    if (!steps.empty() && steps.size() >= container_is_object.size()) steps.pop_back();
    if (object) keeps_last.pop_back();
  }
  bool on_object_begin(error_code&) {
    if (open == keys.size()) keys.emplace_back();
    keys[open++].clear();
    ++depth;
    enter(true);
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    --open;
    --depth;
    leave(true);
    // Of repeated keys, the value stack keeps the last.
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) {
    ++depth;
    enter(false);
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    --depth;
    leave(false);
    st.push_array(n);
    return true;
  }
  // Whether a repeat of this key in the innermost open object is refused.
  bool checked(std::string_view key) const {
    if (last_value_paths) return !keeps_last.back();
    if (!unique_keys) return true;
    // A key at depth 1 belongs to the top-level object.
    if (depth != 1) return false;
    for (const auto& k : *unique_keys)
      if (k == key) return true;
    return false;
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    key_part.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code& ec) {
    bool fresh = true;
    if (key_part.empty()) {
      const std::string_view k(s.data(), s.size());
      if (checked(k)) fresh = keys[open - 1].insert(k);
    } else {
      key_part.append(s.data(), s.size());
      if (checked(key_part)) fresh = keys[open - 1].insert(key_part);
    }
    if (last_value_paths) last_key = key_part.empty() ? std::string(s.data(), s.size()) : key_part;
    if (!fresh) {
      duplicate = key_part.empty() ? std::string(s.data(), s.size()) : key_part;
      // An unescaped key is a view into the input; an escaped one is not, and
      // then the parser's own position is used.
      if (key_part.empty() && s.data() > input.data() && s.data() + s.size() <= input.data() + input.size())
        duplicate_at = static_cast<std::size_t>(s.data() - input.data()) - 1;
      ec = error_code(static_cast<int>(StrictError::duplicate_key), boost::system::generic_category());
      return false;
    }
    key_part.clear();
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, error_code&) {
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, error_code&) {
    st.push_uint64(u);
    return true;
  }
  // Boost.JSON reads 1e400 as infinity and 0e400 as NaN; no JSON text can
  // carry either, so no writer could give the value back.
  bool on_double(double d, bj::string_view, error_code& ec) {
    if (!std::isfinite(d)) {
      ec = error_code(static_cast<int>(StrictError::out_of_range), boost::system::generic_category());
      return false;
    }
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }
};

std::string quote_key(std::string_view key) {
  constexpr std::size_t kShown = 64;
  std::string out = "\"";
  for (char c : key.substr(0, kShown)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out.push_back(c);
    }
  }
  out += key.size() > kShown ? "\"…" : "\"";
  return out;
}

}  // namespace

ParseError::ParseError(std::string what, std::size_t offset, std::size_t line, std::size_t column)
    : Error(std::move(what)), offset_(offset), line_(line), column_(column) {}

bj::value parse_strict(std::string_view text, const StrictOptions& options) {
  bj::parse_options po;
  po.max_depth = options.max_depth;
  bj::basic_parser<Handler> parser(po, bj::storage_ptr());
  parser.handler().input = text;
  if (options.unique_top_level_keys && options.last_value_paths)
    throw Error("parse_strict: unique_top_level_keys and last_value_paths cannot be set together");
  if (options.unique_top_level_keys) parser.handler().unique_keys = &*options.unique_top_level_keys;
  if (options.last_value_paths) parser.handler().last_value_paths = &*options.last_value_paths;
  error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (!ec) return parser.handler().st.release();

  const std::size_t offset = std::min(parser.handler().duplicate_at.value_or(n), text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  const std::size_t column = offset - line_start + 1;

  std::string what;
  if (ec.category() == boost::system::generic_category() && ec.value() == static_cast<int>(StrictError::out_of_range)) {
    what = "number out of range";
  } else if (!parser.handler().duplicate.empty() || ec.category() == boost::system::generic_category()) {
    what = "duplicate key " + quote_key(parser.handler().duplicate);
  } else if (ec == bj::error::too_deep) {
    what = fmt::format("nesting deeper than {} levels", options.max_depth);
  } else if (ec == bj::error::extra_data) {
    what = "unexpected text after the JSON value";
  } else if (ec == bj::error::incomplete) {
    what = "unexpected end of the JSON text";
  } else {
    what = ec.message();
  }
  throw ParseError(fmt::format("invalid JSON: {} at line {}, column {} (offset {})", what, line, column, offset),
                   offset, line, column);
}

namespace {

bool has_non_finite(const bj::value& v) {
  if (v.is_double()) return !std::isfinite(v.get_double());
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (has_non_finite(e)) return true;
  } else if (const auto* o = v.if_object()) {
    for (const auto& e : *o)
      if (has_non_finite(e.value())) return true;
  }
  return false;
}

void replace_non_finite(bj::value& v) {
  if (v.is_double() && !std::isfinite(v.get_double())) {
    v = nullptr;
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) replace_non_finite(e);
  } else if (auto* o = v.if_object()) {
    for (auto& e : *o) replace_non_finite(e.value());
  }
}

}  // namespace

std::string serialize(const bj::value& value) {
  if (!has_non_finite(value)) return bj::serialize(value);
  bj::value copy = value;
  replace_non_finite(copy);
  return bj::serialize(copy);
}

std::size_t serialized_size(const bj::value& value) {
  if (has_non_finite(value)) return json::serialize(value).size();
  bj::serializer writer;
  writer.reset(&value);
  char buffer[4096];
  std::size_t total = 0;
  while (!writer.done()) total += writer.read(buffer, sizeof buffer).size();
  return total;
}

}  // namespace velmar::base::json
