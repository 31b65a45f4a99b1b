// Helpers the Gmail server's tests share.
#pragma once

#include <functional>
#include <string>

#include "base/error/error.hpp"

namespace velmar::mcp::native::gmail::support {

// The message of the base::Error `f` throws, "(no error)" when it throws none.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.message();
  }
  return "(no error)";
}

}  // namespace velmar::mcp::native::gmail::support
