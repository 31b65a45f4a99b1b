// The record grammar of the endpoint's readers: every refusal is one fixed
// text a client sees after its method's prefix ("Invalid params: ", ...).
//
// Object form: the declared members present are read in ascending byte order
// of their keys and the first value of the wrong type stops the reading; then
// the required keys are tested in declaration order. Array form: members in
// declaration order, optional and defaulted ones may be left off the end.
// An optional member reads null as absent; a defaulted one refuses null.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error/error.hpp"
#include "gateway/src/records/found.hpp"

namespace velmar::gateway::adapters::acp_schema {

namespace json = boost::json;

// A record that does not read; message() is the whole refusal text.
class RecordError : public base::Error {
 public:
  using base::Error::Error;
};

// How a refusal names the value it found: the one table of
// gateway/src/records.
using records::found_part;
// "invalid type: " + found part + ", expected " + expected.
[[noreturn]] void fail_type(const json::value& v, std::string_view expected);

enum class Presence { Required, Optional, Defaulted };

struct Field {
  std::string_view key;
  Presence presence;
  // Reads a present value (never null for an optional member); throws RecordError.
  std::function<void(const json::value&)> read;
};

struct RecordShape {
  std::string_view name;  // "struct NewSessionRequest"
  std::span<const Field> fields;
  bool array_form = true;
};

// Reads `v` as the record; `shape.fields` in declaration order.
void read_record(const json::value& v, const RecordShape& shape);

// Member readers: "a string", "a boolean", "a map", "a sequence".
std::string read_string(const json::value& v);
bool read_bool(const json::value& v);
json::object read_map(const json::value& v);
template <class T>
std::vector<T> read_sequence(const json::value& v, const std::function<T(const json::value&)>& element) {
  if (!v.is_array()) fail_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) out.push_back(element(e));
  return out;
}
std::vector<std::string> read_strings(const json::value& v);

}  // namespace velmar::gateway::adapters::acp_schema
