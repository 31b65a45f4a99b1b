/*
 * Turns strings and Boost.JSON values into text by appending to one string that nested calls
 * share. Two recursive walkers, one compact and one indented, handle objects and arrays
 * themselves, take the member order from the same helper and pass the rest to append_scalar. Keys
 * and string values both go through append_json_string, which copies plain runs whole and treats
 * other bytes one code point at a time.
 */
#include "base/json/write.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/json/serialize.hpp>

#include "base/text/utf8.hpp"

namespace velmar::base::json {
namespace bj = boost::json;


namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Copies the code point at `i` (advanced past it): a well-formed sequence as
// it is, a bad one as U+FFFD.
void append_code_point(std::string& out, std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  const char32_t cp = text::next_code_point(text, i);
  if (cp != 0xFFFD) {
    out.append(text.data() + start, i - start);
    return;
  }
  // U+FFFD itself, written out in the input, is well-formed too.
  std::string enc;
  // The bytes tell a real U+FFFD from a decoding failure: EF BF BD in the input equals this
  // encoding, while a lone FF differs and is replaced by it.
  text::append_utf8(enc, cp);
  if (text.substr(start, i - start) == enc) {
    out.append(text.data() + start, i - start);
  } else {
    out += enc;
  }
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      out += "\\u00";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Copy the longest run that needs nothing.
    std::size_t run = i;
    while (run < n) {
      // Without the cast, a platform with signed char would see 0xC3 as negative and take it for a
      // control character.
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // This moves `i` past the whole sequence, so the `++i` below must be skipped or the next
      // byte would be lost.
      append_code_point(out, text, i);
      continue;
    }
    append_escape(out, c);
    ++i;
  }
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}
namespace {

// JSON cannot carry infinity or NaN (Boost.JSON reads 1e400 and 0e400 as
// them): every writer here writes null in their place.
void append_scalar(std::string& out, const bj::value& v) {
  if (const auto* s = v.if_string()) {
    append_json_string(out, std::string_view(s->data(), s->size()));
  } else if (v.is_double() && !std::isfinite(v.get_double())) {
    out += "null";
  } else {
    // Null, booleans, integers and finite doubles end here; both walkers keep containers to
    // themselves.
    out += bj::serialize(v);
  }
}

// The members of `o` in the order a writer shows them.
std::vector<const bj::key_value_pair*> members(const bj::object& o, bool sorted) {
  // The pointers refer into `o`, so they hold only while the object is unchanged.
  std::vector<const bj::key_value_pair*> kv;
  kv.reserve(o.size());
  for (const auto& e : o) kv.push_back(&e);
  // Byte order puts "Z" (0x5A) before "a" (0x61). Keys are unique within an object, so there are
  // no ties for the unstable sort to reorder.
  if (sorted) std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  return kv;
}

// `indent` is the level of the line the value starts on. The opening bracket is not padded, since
// it follows a key or padding already written: for {"a":[1]} the key gets two spaces, the 1 four
// and the "]" two.
void append_pretty(std::string& out, const bj::value& v, int indent, bool sorted) {
  auto pad = [&](int n) { out.append(static_cast<std::size_t>(n) * 2, ' '); };
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    const auto kv = members(o, sorted);
    out += "{\n";
    for (std::size_t i = 0; i < kv.size(); ++i) {
      pad(indent + 1);
      append_json_string(out, kv[i]->key());
      out += ": ";
      append_pretty(out, kv[i]->value(), indent + 1, sorted);
      if (i + 1 < kv.size()) out += ',';
      out += '\n';
    }
    pad(indent);
    out += '}';
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < a.size(); ++i) {
      pad(indent + 1);
      append_pretty(out, a[i], indent + 1, sorted);
      if (i + 1 < a.size()) out += ',';
      out += '\n';
    }
    pad(indent);
    out += ']';
  } else {
    append_scalar(out, v);
  }
}

}  // namespace

// Empty containers need no case of their own, as the loops add nothing between the brackets. The
// recursion goes as deep as the value nests.
void append_sorted_json(std::string& out, const bj::value& v) {
  if (v.is_object()) {
    const auto kv = members(v.get_object(), true);
    out += '{';
    for (std::size_t i = 0; i < kv.size(); ++i) {
      if (i) out += ',';
      append_json_string(out, kv[i]->key());
      out += ':';
      append_sorted_json(out, kv[i]->value());
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += ',';
      first = false;
      append_sorted_json(out, e);
    }
    out += ']';
  } else {
    append_scalar(out, v);
  }
}

std::string to_sorted_json(const bj::value& v) {
  std::string out;
  append_sorted_json(out, v);
  return out;
}

std::string to_pretty_sorted_json(const bj::value& v) {
  std::string out;
  append_pretty(out, v, 0, true);
  return out;
}

std::string to_pretty_json(const bj::value& v) {
  std::string out;
  append_pretty(out, v, 0, false);
  return out;
}

}  // namespace velmar::base::json
