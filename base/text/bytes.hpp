// Byte counts for people to read.
#pragma once

#include <cstdint>
#include <string>

namespace velmar::base::text {

// "1023 B", "1.5 KB", "20.0 MB": binary units (1024), one decimal above
// bytes, never more than megabytes ("1024.0 KB" just below one).
std::string format_bytes(std::uint64_t n);

}  // namespace velmar::base::text
