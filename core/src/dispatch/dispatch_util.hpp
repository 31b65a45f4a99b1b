// Small helpers shared by the dispatch sources: best-effort adapter calls
// that never swallow the cancellation of the task that makes them.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "core/src/adapter/attempt.hpp"

namespace velmar::core::dispatch::detail {

// The best-effort call of the adapter layer, under the names the dispatch
// sources use.
using adapter::attempt;
using adapter::is_cancellation;

// The prefix of a warning sent to the conversation.
inline constexpr std::string_view kWarn = "\u26a0\ufe0f ";

inline std::string one_line(const std::exception_ptr& e) { return base::error_from(e).one_line(); }

}  // namespace velmar::core::dispatch::detail
