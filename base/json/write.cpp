#include "base/json/write.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

namespace velmar::base::json {
namespace bj = boost::json;

namespace {

// JSON cannot carry infinity or NaN (Boost.JSON reads 1e400 and 0e400 as
// them): every writer here writes null in their place.
void append_scalar(std::string& out, const bj::value& v) {
  if (v.is_double() && !std::isfinite(v.get_double())) {
    out += "null";
  } else {
    out += bj::serialize(v);
  }
}

void append_key(std::string& out, std::string_view s) { out += bj::serialize(bj::string_view(s.data(), s.size())); }

// The members of `o` in the order a writer shows them.
std::vector<const bj::key_value_pair*> members(const bj::object& o, bool sorted) {
  std::vector<const bj::key_value_pair*> kv;
  kv.reserve(o.size());
  for (const auto& e : o) kv.push_back(&e);
  if (sorted) std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  return kv;
}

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
      append_key(out, kv[i]->key());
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

void append_sorted_json(std::string& out, const bj::value& v) {
  if (v.is_object()) {
    const auto kv = members(v.get_object(), true);
    out += '{';
    for (std::size_t i = 0; i < kv.size(); ++i) {
      if (i) out += ',';
      append_key(out, kv[i]->key());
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
