/*
 * Missing directories are made from the outermost inwards by recursion, and the requested one is
 * then checked again and tightened if the effective user owns it. Ancestors that already exist
 * keep their mode.
 */
#include "base/fs/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace velmar::base::fs {

namespace {

void make_missing(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("cannot create directory {}: not a directory", path.string()));
    return;
  }
  if (errno != ENOENT) throw os_error(fmt::format("cannot create directory {}", path.string()), errno);
  // The recursion ends at an existing ancestor, at an empty parent (relative "a") or at "/", which
  // is its own parent.
  auto parent = path.parent_path();
  if (!parent.empty() && parent != path) make_missing(parent);
  // EEXIST is accepted because another process may have made the directory since the stat.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw os_error(fmt::format("cannot create directory {}", path.string()), errno);
  // The umask may have taken bits away.
  if (::chmod(path.c_str(), 0700) != 0) throw os_error(fmt::format("cannot set the mode of {}", path.string()), errno);
}

}  // namespace

void create_private_dir(const std::filesystem::path& path) {
  if (path.empty()) throw Error("cannot create a directory: the path is empty");
  make_missing(path.lexically_normal());
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw os_error(fmt::format("cannot create directory {}", path.string()), errno);
  if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("cannot create directory {}: not a directory", path.string()));
  // The mask 07777 takes in the setuid, setgid and sticky bits, so 02700 is also reset to 0700.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    throw os_error(fmt::format("cannot set the mode of {}", path.string()), errno);
}

}  // namespace velmar::base::fs
