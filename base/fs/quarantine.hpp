// Keeping an unreadable state file for inspection instead of overwriting it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/time/clock.hpp"

namespace velmar::base::fs {

// Renames `path` to "{path}.corrupt-YYYYMMDDTHHMMSSZ" (UTC, from `clock`) in
// the same directory and returns the new path. An existing file is never
// replaced: a second quarantine within the same second gets "-2", "-3", ...
// appended. Throws Error when the rename fails (the file then stays where it
// was). Blocking.
std::filesystem::path quarantine_corrupt(const std::filesystem::path& path,
                                         const time::Clock& clock = time::real_clock());

// The name a quarantined file gets, in the same directory, given its path and
// the wall-clock time.
using QuarantineName = std::function<std::string(const std::filesystem::path& path, time::SystemTime now)>;
// "{path}.corrupt-YYYYMMDDTHHMMSSZ" (UTC).
std::string default_quarantine_name(const std::filesystem::path& path, time::SystemTime now);

// The same with another name form, for files whose quarantine names other
// programs share. "-2", "-3", ... still keep an existing file.
std::filesystem::path quarantine_corrupt(const std::filesystem::path& path, const time::Clock& clock,
                                         const QuarantineName& name);

}  // namespace velmar::base::fs
