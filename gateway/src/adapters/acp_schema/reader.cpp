/*
 * Walks a JSON value against a table of fields and hands each member to its field's callback,
 * which stores the result. The first failure leaves by exception, after earlier callbacks have
 * already stored theirs, so a half-filled target must be discarded. The small readers at the end
 * serve as such callbacks.
 */
#include "gateway/src/adapters/acp_schema/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace velmar::gateway::adapters::acp_schema {

void fail_type(const json::value& v, std::string_view expected) {
  throw RecordError(records::invalid_type(found_part(v), expected));
}

void read_record(const json::value& v, const RecordShape& shape) {
  const auto fields = shape.fields;
  if (v.is_object()) {
    const auto& obj = v.get_object();
    std::vector<std::pair<std::string_view, std::size_t>> present;  // key, field index
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (obj.contains(fields[i].key)) present.emplace_back(fields[i].key, i);
    }
    // Makes the first error independent of the client's member order: if "cwd" and "_meta" are
    // both wrong, "_meta" is reported, as '_' (0x5F) sorts before 'c' (0x63).
    std::sort(present.begin(), present.end());
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, i] : present) {
      const auto& member = obj.at(key);
      if (member.is_null() && fields[i].presence == Presence::Optional) continue;
      fields[i].read(member);
      seen[i] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence == Presence::Required && !seen[i]) {
        throw RecordError(fmt::format("missing field `{}`", fields[i].key));
      }
    }
    return;
  }
  if (v.is_array() && shape.array_form) {
    const auto& arr = v.get_array();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // With fields Required, Required, Defaulted, an array of one element throws "invalid length
      // 1" at i = 1, while an array of two just leaves the third target as it was.
      if (i >= arr.size()) {
        if (fields[i].presence == Presence::Required) {
          throw RecordError(fmt::format("invalid length {}, expected {} with {} elements", i, shape.name,
                                        fields.size()));
        }
        continue;
      }
      if (arr[i].is_null() && fields[i].presence == Presence::Optional) continue;
      fields[i].read(arr[i]);
    }
    // Tested last, so a wrong type at a declared position is reported before surplus elements.
    if (arr.size() > fields.size()) {
      throw RecordError(fmt::format("invalid length {}, expected fewer elements in array", arr.size()));
    }
    return;
  }
  fail_type(v, shape.name);
}

std::string read_string(const json::value& v) {
  if (!v.is_string()) fail_type(v, "a string");
  return std::string(v.get_string());
}

bool read_bool(const json::value& v) {
  if (!v.is_bool()) fail_type(v, "a boolean");
  return v.get_bool();
}

json::object read_map(const json::value& v) {
  if (!v.is_object()) fail_type(v, "a map");
  return v.get_object();
}

std::vector<std::string> read_strings(const json::value& v) {
  return read_sequence<std::string>(v, [](const json::value& e) { return read_string(e); });
}

}  // namespace velmar::gateway::adapters::acp_schema
