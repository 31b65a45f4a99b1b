/*
 * The choice between HOME and the password database is made in the three-argument overload, which
 * gets its inputs as arguments. The no-argument overload collects them from the process and passes
 * password_db_home as the lookup, called only when HOME is unusable.
 */
#include "base/fs/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"

namespace velmar::base::fs {

std::optional<std::string> password_db_home(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 4096 is then the first size.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit: 4096 becomes 8192 and so on. From 1 MiB up, ERANGE ends
    // in nullopt below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    // pw_dir points into buf, so it is copied before buf goes.
    return std::string(found->pw_dir);
  }
}

std::filesystem::path resolve_home_dir(const std::optional<std::string>& home_env, uid_t uid,
                                       const std::function<std::optional<std::string>(uid_t)>& lookup) {
  if (home_env && !home_env->empty() && text::is_valid_utf8(*home_env)) return *home_env;
  if (auto dir = lookup(uid)) {
    VLOG_WARN("velmar::base", fmt::format("HOME is not set — using {} from the password database", *dir));
    return *dir;
  }
  throw Error(fmt::format(
      "cannot determine the home directory: HOME is unset and the password database has no entry for uid {}", uid));
}

std::filesystem::path resolve_home_dir() {
  const char* home = std::getenv("HOME");
  return resolve_home_dir(home ? std::optional<std::string>(home) : std::nullopt, ::geteuid(), password_db_home);
}

}  // namespace velmar::base::fs
