// Reading a small file named by a setting (a key file), whatever is at the
// path: a FIFO without a writer or an endless device cannot stall the
// caller, and no more than the cap plus one chunk is ever held.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error/error.hpp"

namespace velmar::base::fs {

// A key is small: 1 MiB is plenty.
inline constexpr std::size_t kMaxKeyFileBytes = std::size_t{1} << 20;

// Why a read failed, for callers that tell a missing file (ENOENT) or one
// over the cap (EFBIG) from the other failures.
class ReadFileError : public Error {
 public:
  ReadFileError(std::string message, int errno_value) : Error(std::move(message)), errno_value_(errno_value) {}
  int errno_value() const noexcept { return errno_value_; }
  bool missing() const noexcept;
  bool too_large() const noexcept;

 private:
  int errno_value_;
};

// The whole content of `path`, opened non-blocking: the one reader of key
// files (the LINE WORKS and Google Chat keys, the start-up checks). Throws
// ReadFileError "cannot read {path}: {reason}" or, past the cap,
// "file larger than {max_bytes} bytes". Blocking (a regular file's reads).
std::string read_small_file(const std::filesystem::path& path, std::size_t max_bytes = kMaxKeyFileBytes);

}  // namespace velmar::base::fs
