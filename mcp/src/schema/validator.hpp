// JSON Schema validation for tool arguments: drafts 4, 6, 7, 2019-09 and
// 2020-12, the dialect taken from "$schema" (2020-12 without one).
// References resolve inside the document only; "format" is an annotation;
// patterns run through PCRE2 under a match and a heap limit, so no schema or
// argument an agent sends can stall or crash the caller.
//
//   auto v = Validator::compile(schema);        // throws SchemaError
//   for (auto& f : v.validate(arguments)) ...   // pointer and message
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error/error.hpp"

namespace velmar::mcp::schema {

// A schema no validator can be built from: an unknown dialect, a remote or
// unresolvable reference, a reference cycle that consumes no instance, a
// nesting past 128 levels, a pattern that does not compile.
class SchemaError : public base::Error {
 public:
  using base::Error::Error;
};

enum class Dialect { Draft4, Draft6, Draft7, Draft2019, Draft2020 };

struct Failure {
  std::string pointer;  // the offending value inside the instance ("" for the instance itself)
  std::string message;
  friend bool operator==(const Failure&, const Failure&) = default;
};

class Validator final {
 public:
  static Validator compile(const boost::json::value& schema);
  ~Validator();
  Validator(Validator&&) noexcept;
  Validator& operator=(Validator&&) noexcept;

  Dialect dialect() const noexcept;
  // Every failure, in the order the schema's keywords were checked.
  std::vector<Failure> validate(const boost::json::value& instance) const;

  struct Compiled;

 private:
  explicit Validator(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace velmar::mcp::schema
