/*
 * A file is moved aside by trying target names in turn until a rename succeeds without replacing
 * anything. An existing target is reported as EEXIST, which alone leads to the next name; another
 * error ends the attempt.
 */
#include "base/fs/quarantine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace velmar::base::fs {

namespace {

std::string utc_stamp(time::SystemTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// rename that refuses to replace an existing target.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, int& err) {
  // The kernel checks and renames in one step, so no other process can create the target in
  // between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  err = errno;
  if (err != EINVAL && err != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: check first (racy, but only
  // against another quarantine of the same file in the same second).
  struct stat st{};
  // lstat, not stat: a dangling symbolic link also counts as an existing target.
  if (::lstat(to.c_str(), &st) == 0) {
    err = EEXIST;
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  err = errno;
  return false;
}

}  // namespace

std::string default_quarantine_name(const std::filesystem::path& path, time::SystemTime now) {
  return fmt::format("{}.corrupt-{}", path.string(), utc_stamp(now));
}

std::filesystem::path quarantine_corrupt(const std::filesystem::path& path, const time::Clock& clock) {
  return quarantine_corrupt(path, clock, default_quarantine_name);
}

std::filesystem::path quarantine_corrupt(const std::filesystem::path& path, const time::Clock& clock,
                                         const QuarantineName& name) {
  // Asked once, so all tries share one time stamp even if the second changes meanwhile.
  const std::string base = name(path, clock.now_system());
  int err = 0;
  // The first try uses the bare name, the second "-2", the last "-999"; if all are taken, the
  // error thrown is EEXIST.
  for (int n = 1; n < 1000; ++n) {
    std::filesystem::path target = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (rename_no_replace(path, target, err)) return target;
    if (err != EEXIST) break;
  }
  throw os_error(fmt::format("cannot move {} aside", path.string()), err);
}

}  // namespace velmar::base::fs
