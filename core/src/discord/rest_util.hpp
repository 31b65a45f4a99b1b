#pragma once

#include <string>
#include <string_view>

namespace velmar::core::discord {

// Percent-encodes everything but the unreserved characters (RFC 3986): for
// path segments (a reaction's emoji) and query values.
std::string encode_component(std::string_view text);

}  // namespace velmar::core::discord
