// Shared by the files of core/src/reactions. Include only from its .cpp files.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace velmar::core::reactions::detail {

// The turn's reactions log under the adapter's target.
inline constexpr const char* kTarget = "velmar_core::adapter";

// Whether the coroutine running this was cancelled by its owner: then a
// failure is that cancellation and goes up instead of being answered.
boost::asio::awaitable<bool> cancelled_here();

}  // namespace velmar::core::reactions::detail
