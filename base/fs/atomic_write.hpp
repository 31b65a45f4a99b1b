// Replacing a state file so that a crash at any moment leaves either the old
// or the new contents, never a mix. Blocking (fsync): from a coroutine, call
// these through async::run_blocking.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::base::fs {

// Writes `bytes` to a new file of mode 0600 beside `path` (a hidden name
// with a random part, created exclusively and never through a symbolic
// link), syncs it, renames it over `path` and syncs the directory. On failure
// the temporary file is removed, `path` is untouched and Error is thrown
// ("cannot write {path}: ...").
void write_private_atomic(const std::filesystem::path& path, std::string_view bytes);

// The same, except that the new file takes the mode of the file it replaces
// (`mode_if_new` when there is none): for files that their user edits.
void write_atomic_keep_mode(const std::filesystem::path& path, std::string_view bytes, mode_t mode_if_new = 0600);

namespace detail {
// `temp_name` gives the candidate temporary names (a name already taken is
// skipped for the next one).
void write_atomic(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> keep_mode_or_new,
                  const std::function<std::string()>& temp_name);
// ".{name}.{12 random hex digits}.tmp" (one leading dot only).
std::string random_temp_name(const std::string& name);
}  // namespace detail

}  // namespace velmar::base::fs
