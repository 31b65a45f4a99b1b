// Keeping an unreadable state file for inspection instead of overwriting it.
#pragma once

#include <filesystem>

#include "base/time/clock.hpp"

namespace velmar::base::fs {

// Renames `path` to "{path}.corrupt-YYYYMMDDTHHMMSSZ" (UTC, from `clock`) in
// the same directory and returns the new path. An existing file is never
// replaced: a second quarantine within the same second gets "-2", "-3", ...
// appended. Throws Error when the rename fails (the file then stays where it
// was). Blocking.
std::filesystem::path quarantine_corrupt(const std::filesystem::path& path,
                                         const time::Clock& clock = time::real_clock());

}  // namespace velmar::base::fs
