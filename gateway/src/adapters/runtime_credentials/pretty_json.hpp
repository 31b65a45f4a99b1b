// The two-space pretty form of the runtime's state files (bindings.json,
// console.json): keys in the order the value holds them, ": " after a key,
// "{}" and "[]" for empty containers, no newline at the end. Strings take the
// gateway's one escape form (invalid UTF-8 as U+FFFD); a non-finite number
// is null.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace velmar::gateway::adapters::runtime_credentials {

std::string write_pretty_json(const boost::json::value& value);

}  // namespace velmar::gateway::adapters::runtime_credentials
