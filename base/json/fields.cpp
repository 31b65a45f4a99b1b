/*
 * Turns lookups in a parsed JSON object into typed values, or into an Error that says where in the
 * document the mismatch lies. Required getters go through at(), which rejects a missing key;
 * optional ones go through find() and treat an absent key and null alike before checking the type.
 * Integers of either signedness pass through the two exact_ helpers, which convert only when the
 * value survives unchanged. Nested readers extend the parent's path but borrow the same document,
 * so strings, arrays and objects handed out live only as long as it does.
 */
#include "base/json/fields.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace velmar::base::json {
namespace bj = boost::json;

// The three numeric kinds share one name, so an integer getter that meets 1.5 reports "expected a
// 64-bit integer, found a number".
std::string_view kind_name(const bj::value& v) noexcept {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "a boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "a number";
    case bj::kind::string: return "a string";
    case bj::kind::array: return "an array";
    case bj::kind::object: return "an object";
  }
  return "a value";
}

Error type_error(std::string_view path, std::string_view expected, const bj::value& found) {
  if (path.empty()) return Error(fmt::format("expected {}, found {}", expected, kind_name(found)));
  return Error(fmt::format("{}: expected {}, found {}", path, expected, kind_name(found)));
}

std::string index_path(std::string_view array_path, std::size_t index) {
  return fmt::format("{}[{}]", array_path, index);
}

namespace {

const bj::object& require_object(const bj::value& v, const std::string& path) {
  if (!v.is_object()) throw type_error(path, "an object", v);
  return v.get_object();
}

// Integers are matched by stored kind, so a double gives nullopt even when it is whole, such as
// 2.0.
std::optional<std::int64_t> exact_int64(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // The limit is cast to unsigned so that both sides compare as uint64: 9223372036854775807
    // passes, 9223372036854775808 gives nullopt.
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> exact_uint64(const bj::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    // Negatives must go before the cast, which would wrap -1 to 18446744073709551615.
    if (v.get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.get_int64());
  }
  return std::nullopt;
}

}  // namespace

// object_ is declared before path_, so it is initialised first and require_object still sees the
// full path for its error. Swapping the members would let the move empty it beforehand.
ObjectReader::ObjectReader(const bj::value& value, std::string path)
    : object_(&require_object(value, path)), path_(std::move(path)) {}

ObjectReader::ObjectReader(const bj::object& object, std::string path) : object_(&object), path_(std::move(path)) {}

std::string ObjectReader::path_of(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return fmt::format("{}.{}", path_, key);
}

bool ObjectReader::contains(std::string_view key) const noexcept { return object_->contains(key); }

const bj::value* ObjectReader::find(std::string_view key) const noexcept { return object_->if_contains(key); }

// A key holding null counts as present here, so a required getter reports it as a wrong type
// ("found null"), not as a missing field.
const bj::value& ObjectReader::at(std::string_view key) const {
  const bj::value* v = find(key);
  if (v == nullptr) throw Error(fmt::format("missing field {}", path_of(key)));
  return *v;
}

std::string_view ObjectReader::string(std::string_view key) const {
  const bj::value& v = at(key);
  if (!v.is_string()) throw type_error(path_of(key), "a string", v);
  const auto& s = v.get_string();
  // The view points into the document's own string; changing or destroying that value invalidates
  // it.
  return {s.data(), s.size()};
}

std::optional<std::string_view> ObjectReader::optional_string(std::string_view key) const {
  const bj::value* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw type_error(path_of(key), "a string", *v);
  return std::string_view(v->get_string().data(), v->get_string().size());
}

std::int64_t ObjectReader::int64(std::string_view key) const {
  const bj::value& v = at(key);
  auto i = exact_int64(v);
  if (!i) throw type_error(path_of(key), "a 64-bit integer", v);
  return *i;
}

std::optional<std::int64_t> ObjectReader::optional_int64(std::string_view key) const {
  const bj::value* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto i = exact_int64(*v);
  if (!i) throw type_error(path_of(key), "a 64-bit integer", *v);
  return i;
}

std::uint64_t ObjectReader::uint64(std::string_view key) const {
  const bj::value& v = at(key);
  auto u = exact_uint64(v);
  if (!u) throw type_error(path_of(key), "an unsigned 64-bit integer", v);
  return *u;
}

std::optional<std::uint64_t> ObjectReader::optional_uint64(std::string_view key) const {
  const bj::value* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto u = exact_uint64(*v);
  if (!u) throw type_error(path_of(key), "an unsigned 64-bit integer", *v);
  return u;
}

double ObjectReader::number(std::string_view key) const {
  const bj::value& v = at(key);
  if (!v.is_number()) throw type_error(path_of(key), "a number", v);
  // Integers are converted too, and beyond 2^53 they may round: 9007199254740993 becomes
  // 9007199254740992.
  return v.to_number<double>();
}

std::optional<double> ObjectReader::optional_number(std::string_view key) const {
  const bj::value* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number()) throw type_error(path_of(key), "a number", *v);
  return v->to_number<double>();
}

bool ObjectReader::boolean(std::string_view key) const {
  const bj::value& v = at(key);
  if (!v.is_bool()) throw type_error(path_of(key), "a boolean", v);
  return v.get_bool();
}

std::optional<bool> ObjectReader::optional_boolean(std::string_view key) const {
  const bj::value* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_bool()) throw type_error(path_of(key), "a boolean", *v);
  return v->get_bool();
}

// The child's path is built even on success, unlike in the scalar getters, because the child needs
// it for its own errors: "update" under "params" gives "params.update".
ObjectReader ObjectReader::child(std::string_view key) const { return ObjectReader(at(key), path_of(key)); }

std::optional<ObjectReader> ObjectReader::optional_child(std::string_view key) const {
  const bj::value* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return ObjectReader(*v, path_of(key));
}

const bj::array& ObjectReader::array(std::string_view key) const {
  const bj::value& v = at(key);
  if (!v.is_array()) throw type_error(path_of(key), "an array", v);
  return v.get_array();
}

// An empty array still yields a non-null pointer, so callers can tell it from an absent one.
const bj::array* ObjectReader::optional_array(std::string_view key) const {
  const bj::value* v = find(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) throw type_error(path_of(key), "an array", *v);
  return &v->get_array();
}

}  // namespace velmar::base::json
