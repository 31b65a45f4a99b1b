// Reading typed fields out of parsed JSON with errors that name the key path
// ("params.update.content[2].text: expected a string, found a number").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error/error.hpp"

namespace velmar::base::json {

// "a string", "a number", "an object", ... for error texts.
std::string_view kind_name(const boost::json::value& v) noexcept;

// A view of one JSON object and where it sits in the document. It does not
// own the object; keep the document alive while the reader is used.
// Required getters throw velmar::base::Error when the key is missing or has
// another type; optional getters return nullopt for a missing key or null and
// throw for another type. Numbers must be exact: an integer getter refuses
// 1.5 and values out of range, and accepts 2.0 only as a double.
class ObjectReader {
 public:
  // Throws when `value` is not an object. `path` names it in errors ("" for the root).
  explicit ObjectReader(const boost::json::value& value, std::string path = {});
  explicit ObjectReader(const boost::json::object& object, std::string path = {});

  const boost::json::object& object() const noexcept { return *object_; }
  const std::string& path() const noexcept { return path_; }
  // Path of a key under this object ("params.sessionId", or "sessionId" at the root).
  std::string path_of(std::string_view key) const;

  bool contains(std::string_view key) const noexcept;
  // nullptr when missing (null is returned as a value).
  const boost::json::value* find(std::string_view key) const noexcept;
  const boost::json::value& at(std::string_view key) const;

  std::string_view string(std::string_view key) const;
  std::optional<std::string_view> optional_string(std::string_view key) const;
  std::int64_t int64(std::string_view key) const;
  std::optional<std::int64_t> optional_int64(std::string_view key) const;
  std::uint64_t uint64(std::string_view key) const;
  std::optional<std::uint64_t> optional_uint64(std::string_view key) const;
  double number(std::string_view key) const;  // any JSON number
  std::optional<double> optional_number(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  ObjectReader child(std::string_view key) const;
  std::optional<ObjectReader> optional_child(std::string_view key) const;
  const boost::json::array& array(std::string_view key) const;
  const boost::json::array* optional_array(std::string_view key) const;

 private:
  const boost::json::object* object_;
  std::string path_;
};

// Path of an array element ("content[2]").
std::string index_path(std::string_view array_path, std::size_t index);

// "{path}: expected {expected}, found {kind}" (or "expected ..." at the root).
Error type_error(std::string_view path, std::string_view expected, const boost::json::value& found);

}  // namespace velmar::base::json
