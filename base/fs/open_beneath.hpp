// Reading a file named by outside input, confined to one directory: the path
// is walked one component at a time beneath the directory with O_NOFOLLOW, so
// no symbolic link anywhere below the directory is followed, and "." and ".."
// are refused. The checks that matter (regular file, size) are made on the
// open descriptor, never on the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmar::base::fs {

// Opens `relative` ("a/b/c.png", no leading "/") beneath the directory `root`
// for reading and returns the descriptor, which the caller closes. Throws
// base::Error (with the system's text for a failed step). Blocking.
int open_beneath(const std::filesystem::path& root, std::string_view relative);

// The whole content of `relative` beneath `root`. Throws base::Error "not a
// regular file" or "file exceeds {max_bytes} bytes" besides open_beneath's
// errors. Blocking.
std::string read_regular_beneath(const std::filesystem::path& root, std::string_view relative,
                                 std::uint64_t max_bytes);

}  // namespace velmar::base::fs
