// Lenient readers for Slack's JSON: a field of the wrong type counts as absent.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace velmar::core::slack::detail {

// A value that is not an object yields nullptr, so callers can pass a whole event without checking
// its kind first.
inline const boost::json::value* field(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}
inline const boost::json::value* field(const boost::json::object& o, std::string_view key) {
  return o.if_contains(key);
}

// The string at `key`, or nullptr.
template <class V>
inline const boost::json::string* str(const V& v, std::string_view key) {
  // The pointer refers into the caller's JSON and is valid only while that value lives unchanged.
  // Copy the string if it must last longer.
  const auto* f = field(v, key);
  return f ? f->if_string() : nullptr;
}
template <class V>
inline std::string str_or(const V& v, std::string_view key, std::string_view fallback) {
  // The fallback covers a missing or wrongly typed field only; an empty string that is present is
  // returned as it is.
  const auto* s = str(v, key);
  return s ? std::string(*s) : std::string(fallback);
}
template <class V>
inline const boost::json::object* obj(const V& v, std::string_view key) {
  const auto* f = field(v, key);
  return f ? f->if_object() : nullptr;
}
template <class V>
inline const boost::json::array* arr(const V& v, std::string_view key) {
  const auto* f = field(v, key);
  return f ? f->if_array() : nullptr;
}
template <class V>
inline bool is_true(const V& v, std::string_view key) {
  const auto* f = field(v, key);
  // Only a JSON true counts; 1 and "true" give false.
  return f && f->is_bool() && f->get_bool();
}

}  // namespace velmar::core::slack::detail
