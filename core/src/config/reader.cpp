#include "core/src/config/reader.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text/unicode.hpp"

namespace velmar::core::config {

namespace {

std::string render(const std::string& detail, const std::string& path, const std::optional<SourcePosition>& pos) {
  std::string out;
  if (!path.empty()) out += "`" + path + "`";
  if (pos) {
    if (!out.empty()) out += ", ";
    out += fmt::format("line {}, column {}", pos->line, pos->column);
  }
  if (out.empty()) return detail;
  return out + ": " + detail;
}

std::optional<SourcePosition> position_of(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  const auto& begin = node->source().begin;
  if (begin.line == 0) return std::nullopt;
  return SourcePosition{begin.line, begin.column};
}

// The parser's description without document text: toml++ quotes what it saw
// ("saw 'to'") and unrepresentable numbers, either of which may be part of a
// token. Quoted key and table names are kept; they are not secrets.
std::string sanitize_description(std::string_view d) {
  std::string out;
  std::size_t pos = 0;
  while (pos < d.size()) {
    const std::size_t q = d.find('\'', pos);
    if (q == std::string_view::npos) {
      out.append(d.substr(pos));
      break;
    }
    const std::size_t end = d.find('\'', q + 1);
    if (end == std::string_view::npos) {
      out.append(d.substr(pos));
      break;
    }
    const std::string_view before = d.substr(pos, q - pos);
    const bool saw = before.size() >= 4 && before.substr(before.size() - 4) == "saw ";
    const std::string_view after = d.substr(end + 1);
    const bool number = after.rfind(" is not representable", 0) == 0;
    out.append(before);
    if (saw) {
      out += "unexpected text";
    } else if (number) {
      out += "the number";
    } else {
      out.append(d.substr(q, end + 1 - q));
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

ReadError::ReadError(ReadErrorKind kind, std::string detail, std::string path, std::optional<SourcePosition> position)
    : base::Error(render(detail, path, position)),
      kind_(kind),
      detail_(std::move(detail)),
      path_(std::move(path)),
      position_(position) {}

std::string KeyPath::str() const {
  std::string out;
  for (const auto& s : segments_) {
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!out.empty()) out += '.';
      out.append(s.key);
    }
  }
  return out;
}

void fail(ReadErrorKind kind, std::string detail, const KeyPath& path, const toml::node* node) {
  throw ReadError(kind, std::move(detail), path.str(), position_of(node));
}

std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "value";
  }
}

void fail_type(const toml::node& node, std::string_view expected, const KeyPath& path) {
  fail(ReadErrorKind::WrongType, fmt::format("invalid type: {}, expected {}", type_name(node), expected), path, &node);
}

void fail_variant(const toml::node& node, std::string_view text, const std::vector<std::string>& listed,
                  const KeyPath& path) {
  std::string list;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) list += ", ";
    list += "`" + listed[i] + "`";
  }
  fail(ReadErrorKind::UnknownVariant, fmt::format("unknown variant `{}`, expected one of {}", text, list), path, &node);
}

std::string fold_text(std::string_view text, Fold fold) {
  if (fold == Fold::Exact) return std::string(text);
  std::string out = base::text::to_lower(text);
  if (fold == Fold::LowerHyphenUnderscore) std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

Reader<bool> boolean() {
  return [](const toml::node& node, KeyPath& path) {
    const auto* v = node.as_boolean();
    if (v == nullptr) fail_type(node, "a boolean", path);
    return v->get();
  };
}

Reader<std::string> string() {
  return [](const toml::node& node, KeyPath& path) {
    const auto* v = node.as_string();
    if (v == nullptr) fail_type(node, "a string", path);
    return v->get();
  };
}

namespace {
std::uint64_t read_unsigned(const toml::node& node, KeyPath& path, std::uint64_t max, std::string_view name) {
  const auto* v = node.as_integer();
  if (v == nullptr) fail_type(node, name, path);
  const std::int64_t n = v->get();
  if (n < 0 || static_cast<std::uint64_t>(n) > max) {
    fail(ReadErrorKind::InvalidValue, fmt::format("invalid value: integer `{}`, expected {}", n, name), path, &node);
  }
  return static_cast<std::uint64_t>(n);
}
}  // namespace

Reader<std::uint64_t> u64() {
  return [](const toml::node& node, KeyPath& path) {
    return read_unsigned(node, path, std::numeric_limits<std::uint64_t>::max(), "u64");
  };
}

Reader<std::uint32_t> u32() {
  return [](const toml::node& node, KeyPath& path) {
    return static_cast<std::uint32_t>(read_unsigned(node, path, std::numeric_limits<std::uint32_t>::max(), "u32"));
  };
}

Reader<std::vector<std::string>> string_list() { return list_of<std::string>(string()); }

Reader<std::map<std::string, std::string>> string_map() {
  return [](const toml::node& node, KeyPath& path) {
    const toml::table* table = node.as_table();
    if (table == nullptr) fail_type(node, "a map", path);
    std::map<std::string, std::string> out;
    const auto read_string = string();
    for (const auto& [key, value] : detail::entries_in_order(*table)) {
      PathScope scope(path, key->str());
      out.emplace(std::string(key->str()), read_string(*value, path));
    }
    return out;
  };
}

namespace detail {

std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  out.reserve(table.size());
  for (const auto& [key, value] : table) out.emplace_back(&key, &value);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    if (pa.line != pb.line) return pa.line < pb.line;
    return pa.column < pb.column;
  });
  return out;
}

void fail_unknown_field(const toml::node& node, std::string_view key, const std::vector<std::string_view>& keys,
                        KeyPath& path) {
  std::string list;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", keys[i]);
  }
  fail(ReadErrorKind::UnknownField, fmt::format("unknown field `{}`, expected one of {}", key, list), path, &node);
}

namespace {

// Optimal string alignment distance over bytes, given up past `limit`.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > limit) return limit + 1;
  // Three rows: the one before the previous, the previous, the current.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    std::size_t row_min = current[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
      row_min = std::min(row_min, current[j]);
    }
    if (row_min > limit) return limit + 1;
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

}  // namespace

std::optional<std::string> nearest_key(std::string_view key, const std::vector<std::string_view>& keys) {
  constexpr std::size_t kMaxEdits = 2;
  std::optional<std::string> best;
  std::size_t best_distance = kMaxEdits + 1;
  for (const auto candidate : keys) {
    const std::size_t d = edit_distance(key, candidate, kMaxEdits);
    if (d < best_distance) {
      best_distance = d;
      best.emplace(candidate);
    }
  }
  return best;
}

void note_skipped(KeyPath& path, std::string_view key, const std::vector<std::string_view>& keys) {
  if (auto* skipped = path.skipped()) skipped->push_back(UnknownKey{path.str(), std::string(key), nearest_key(key, keys)});
}

}  // namespace detail

toml::table parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::optional<SourcePosition> pos;
    if (e.source().begin.line > 0) pos = SourcePosition{e.source().begin.line, e.source().begin.column};
    throw ReadError(ReadErrorKind::Syntax, "TOML syntax error: " + sanitize_description(e.description()), "", pos);
  }
}

}  // namespace velmar::core::config
