/*
 * Replaces a file by writing a temporary beside it, syncing that and renaming it over the target,
 * and clears temporaries that interrupted writes left behind. The public writers all go through
 * write_atomic and differ in the mode and in where the temporary names come from. random_temp_name
 * and is_temp_name_of must agree on the name's form, and both cut the target's name with
 * temp_base, or cleanup would miss what a writer made. Writing and cleanup each work relative to
 * one open directory descriptor, so renaming the directory meanwhile does not split their steps.
 */
#include "base/fs/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/log/log.hpp"

namespace velmar::base::fs {

namespace {

constexpr std::string_view kTarget = "velmar::fs";
constexpr std::string_view kMarker = ".velmar-tmp-";
// Must stay even, as random_temp_name asks for half as many random bytes. Changing it also changes
// which existing temporaries is_temp_name_of accepts.
constexpr std::size_t kRandomDigits = 12;

[[noreturn]] void fail(const std::filesystem::path& path, std::string_view step, int err) {
  throw os_error(fmt::format("cannot write {}: {}", path.string(), step), err);
}

// The target's name as it appears in its temporaries: one leading dot
// dropped, cut so that the whole name stays within 255 bytes.
std::string temp_base(const std::string& name, std::size_t extra) {
  // The current form adds 25 bytes (dot, 12 of marker, 12 digits), so names are cut at 230 bytes.
  // ".env" becomes "env", and its temporary starts with a single dot.
  std::string base = name.starts_with('.') ? name.substr(1) : name;
  if (base.size() > 255 - extra) base.resize(255 - extra);
  return base;
}

bool all_hex(std::string_view s) {
  return s.size() == kRandomDigits &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

namespace detail {

int (*sync_directory)(int fd) = ::fsync;

std::string random_temp_name(const std::string& name) {
  const std::string base = temp_base(name, 1 + kMarker.size() + kRandomDigits);
  return fmt::format(".{}{}{}", base, kMarker, crypto::random_hex(kRandomDigits / 2));
}

bool is_temp_name_of(const std::string& name, std::string_view candidate) {
  if (!candidate.starts_with('.')) return false;
  candidate.remove_prefix(1);
  // ".{name}.velmar-tmp-{hex}"
  const std::string current = temp_base(name, 1 + kMarker.size() + kRandomDigits) + std::string(kMarker);
  // The leading dot is already off the candidate, and what follows the marker must be exactly the
  // digits.
  if (candidate.starts_with(current) && all_hex(candidate.substr(current.size()))) return true;
  // The earlier form, ".{name}.{hex}.tmp".
  const std::string earlier = temp_base(name, 1 + 1 + kRandomDigits + 4) + ".";
  // For the name "a", what remains after the dot is "a." + 12 digits + ".tmp", 18 bytes; the exact
  // size keeps the prefix and suffix from overlapping.
  if (candidate.starts_with(earlier) && candidate.ends_with(".tmp") &&
      candidate.size() == earlier.size() + kRandomDigits + 4)
    return all_hex(candidate.substr(earlier.size(), kRandomDigits));
  return false;
}

void write_atomic(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> keep_mode_or_new,
                  const std::function<std::string()>& temp_name) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    throw Error(fmt::format("cannot write {}: not a file name", path.string()));
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, which open would refuse.
  if (dir.empty()) dir = ".";

  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) fail(path, "cannot open its directory", errno);

  // Without keep_mode_or_new the mode is 0600 whatever the replaced file had.
  mode_t mode = 0600;
  if (keep_mode_or_new) {
    struct stat st{};
    // The mask drops the file type and keeps the permission, set-id and sticky bits. A missing
    // target, or one that is not a regular file, gets the caller's mode.
    if (::fstatat(dirfd.get(), name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
      mode = st.st_mode & 07777;
    else
      mode = *keep_mode_or_new;
  }

  std::string tmp;
  UniqueFd file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    tmp = temp_name();
    // O_EXCL with O_NOFOLLOW: a planted file or link at the name is never used.
    file.reset(::openat(dirfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a taken name is worth another try; other errors would recur with a new name.
    if (!file && errno != EEXIST) fail(path, "cannot create a temporary file", errno);
  }
  if (!file) fail(path, "cannot create a temporary file", EEXIST);

  // The caller's errno arrives by value, before the close and unlink here can change it. fail
  // throws, so no call to discard returns.
  auto discard = [&](std::string_view step, int err) {
    file.reset();
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    fail(path, step, err);
  };
  // The umask may have taken bits away; the wanted mode is exact.
  if (::fchmod(file.get(), mode) != 0) discard("cannot set its mode", errno);
  std::size_t done = 0;
  // write may accept fewer bytes than asked: after 4096 of 10000, the next call starts at 4096
  // with 5904 left. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      discard("write failed", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // incomplete contents.
  if (::fsync(file.get()) != 0) discard("fsync failed", errno);
  // Some file systems report a delayed write error only at close, so it is checked while the old
  // file is still in place.
  if (file.close() != 0) {
    int err = errno;
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    fail(path, "close failed", err);
  }
  // Both names are in one directory, hence on one file system, where rename swaps the target in a
  // single step.
  if (::renameat(dirfd.get(), tmp.c_str(), dirfd.get(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    fail(path, "rename failed", err);
  }
  // Makes the rename itself durable. Some file systems cannot sync a
  // directory. The new contents are in place whatever happens here, so a
  // failure is not the write's failure.
  if (sync_directory(dirfd.get()) != 0 && errno != EINVAL && errno != EROFS) {
    // Saved before building the log fields, which may change errno.
    const int err = errno;
    VLOG_WARN(kTarget, "directory fsync failed after replacing a file; the change may not survive a crash",
              log::kv("dir", dir.string()), log::kv("file", name), log::kv("error", std::strerror(err)));
  }
}

}  // namespace detail

void write_private_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::string name = path.filename().string();
  detail::write_atomic(path, bytes, std::nullopt, [&] { return detail::random_temp_name(name); });
}

void write_private_atomic_named(const std::filesystem::path& path, std::string_view bytes,
                                const std::function<std::string()>& temp_name) {
  detail::write_atomic(path, bytes, std::nullopt, temp_name);
}

void write_atomic_keep_mode(const std::filesystem::path& path, std::string_view bytes, mode_t mode_if_new) {
  const std::string name = path.filename().string();
  detail::write_atomic(path, bytes, mode_if_new, [&] { return detail::random_temp_name(name); });
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  return remove_stale_temporaries(path, kStaleTemporaryAge);
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path, std::chrono::seconds min_age) {
  return remove_stale_temporaries(path, min_age, nullptr);
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path, std::chrono::seconds min_age,
                                     const std::function<bool(std::string_view name)>& also) {
  const std::string name = path.filename().string();
  // Unlike write_atomic, a path without a file name is no error here: there is nothing to clean.
  if (name.empty() || name == "." || name == "..") return 0;
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return 0;  // no directory yet: nothing was left in it
  // fdopendir takes the descriptor over; the one kept is for the *at calls.
  UniqueFd listing(::fcntl(dirfd.get(), F_DUPFD_CLOEXEC, 0));
  // On success the stream owns the descriptor and closedir closes it, so listing must let go of it
  // afterwards; on failure listing still closes it.
  DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
  if (!d) {
    VLOG_WARN(kTarget, "cannot list a state directory for stale temporaries", log::kv("dir", dir.string()),
              log::kv("error", std::strerror(errno)));
    return 0;
  }
  (void)listing.release();
  // Names are collected first and removed after closedir, so the directory does not change under
  // readdir by our own hand.
  std::vector<std::string> stale;
  const uid_t me = ::geteuid();
  const auto now = std::chrono::system_clock::now();
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    // An empty `also`, as the shorter overloads pass, must not be called: that would throw.
    if (!detail::is_temp_name_of(name, entry) && !(also && also(entry))) continue;
    struct stat st{};
    // Looks at the entry itself, so a link fails the regular-file test below. An entry that
    // vanished meanwhile is skipped.
    if (::fstatat(dirfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // With five minutes, a file changed 299 seconds ago stays and one of 300 goes. A modification
    // time in the future gives a negative age and is kept too.
    if (now - modified < min_age) continue;  // perhaps a writer at work right now
    stale.emplace_back(entry);
  }
  ::closedir(d);
  std::size_t removed = 0;
  for (const auto& s : stale) {
    // ENOENT means something else removed the file first: neither counted nor logged.
    if (::unlinkat(dirfd.get(), s.c_str(), 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      VLOG_WARN(kTarget, "cannot remove a stale temporary file", log::kv("path", (dir / s).string()),
                log::kv("error", std::strerror(errno)));
    }
  }
  if (removed > 0)
    VLOG_INFO(kTarget, "removed stale temporary files of an interrupted write", log::kv("file", path.string()),
              log::kv("count", removed));
  return removed;
}

}  // namespace velmar::base::fs
