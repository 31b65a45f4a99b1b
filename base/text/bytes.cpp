/*
 * Formats a byte count, choosing the unit from the exact integer before rounding, so 1048575
 * prints as 1024.0 KB.
 */
#include "base/text/bytes.hpp"

#include <fmt/format.h>

namespace velmar::base::text {

std::string format_bytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / (1024.0 * 1024.0));
}

}  // namespace velmar::base::text
