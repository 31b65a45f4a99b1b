// Replacing a state file so that a crash at any moment leaves either the old
// or the new contents, never a mix. Blocking (fsync): from a coroutine, call
// these through async::run_blocking.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::base::fs {

// Writes `bytes` to a new file of mode 0600 beside `path` (the temporary
// name ".{name}.velmar-tmp-{12 random hex digits}", created exclusively and
// never through a symbolic link), syncs it, renames it over `path` and syncs
// the directory. On failure before the rename the temporary file is removed,
// `path` is untouched and Error is thrown ("cannot write {path}: ...").
// Once the rename has replaced the file the write is done: a failing
// directory sync is only logged (WARN, naming the directory and the error).
void write_private_atomic(const std::filesystem::path& path, std::string_view bytes);

// The same with the owner's own temporary names: `temp_name` gives the
// candidates (a name already taken is skipped for the next one). Such
// temporaries are found only by the remove_stale_temporaries that is told
// their names.
void write_private_atomic_named(const std::filesystem::path& path, std::string_view bytes,
                                const std::function<std::string()>& temp_name);

// The same as write_private_atomic, except that the new file takes the mode of the file it replaces
// (`mode_if_new` when there is none): for files that their user edits.
void write_atomic_keep_mode(const std::filesystem::path& path, std::string_view bytes, mode_t mode_if_new = 0600);

// Temporaries left by writers killed mid-write are removed after this long.
inline constexpr std::chrono::minutes kStaleTemporaryAge{5};

// Removes the temporaries of `path` that a killed writer left beside it: the
// names write_private_atomic and write_atomic_keep_mode give them (also the
// earlier ".{name}.{12 hex}.tmp"), regular files only (never through a link),
// owned by this process's user and last modified at least `min_age` ago.
// Other files, even other targets' temporaries, are never touched. Blocking;
// failures are logged, never thrown. Returns the number removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);
std::size_t remove_stale_temporaries(const std::filesystem::path& path, std::chrono::seconds min_age);
// The same for an owner that also names temporaries of its own
// (write_private_atomic_named): a name `also` accepts is one too.
std::size_t remove_stale_temporaries(const std::filesystem::path& path, std::chrono::seconds min_age,
                                     const std::function<bool(std::string_view name)>& also);

namespace detail {
// `temp_name` gives the candidate temporary names (a name already taken is
// skipped for the next one).
void write_atomic(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> keep_mode_or_new,
                  const std::function<std::string()>& temp_name);
// ".{name}.velmar-tmp-{12 random hex digits}" (one leading dot only; a long
// name is cut to keep within 255 bytes).
std::string random_temp_name(const std::string& name);
// Whether `candidate` is a temporary name of the file `name`, in the current
// or the earlier form.
bool is_temp_name_of(const std::string& name, std::string_view candidate);
// Test seam: the directory sync after the rename (::fsync by default).
extern int (*sync_directory)(int fd);
}  // namespace detail

}  // namespace velmar::base::fs
