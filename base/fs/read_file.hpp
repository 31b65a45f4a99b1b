// Reading a small file whole, with a size cap: configuration and state files
// that outside programs or people may have grown without bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error/error.hpp"

namespace velmar::base::fs {

// Why a read failed; `errno_value` is ENOENT for a missing file and EFBIG
// for one over the cap.
class ReadFileError : public Error {
 public:
  ReadFileError(std::string message, int errno_value) : Error(std::move(message)), errno_value_(errno_value) {}
  int errno_value() const noexcept { return errno_value_; }
  bool missing() const noexcept;

 private:
  int errno_value_;
};

// The bytes of the regular file at `path`, following a symbolic link. Throws
// ReadFileError: "cannot open: {strerror}", "not a regular file", "cannot
// read: {strerror}", or "larger than {cap}" ("1 MiB" when the cap is whole
// mebibytes, else bytes). Blocking.
std::string read_file_capped(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace velmar::base::fs
