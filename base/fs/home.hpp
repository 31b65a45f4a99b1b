// The broker's home directory, resolved once by `run` at its start and passed
// down. There is deliberately no fallback to a shared directory such as /tmp.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmar::base::fs {

// HOME when it is set, non-empty and valid UTF-8. Otherwise the password
// database entry of the effective user, logged as the warning "HOME is not
// set — using {dir} from the password database" (target "velmar::base").
// Otherwise Error "cannot determine the home directory: HOME is unset and
// the password database has no entry for uid {uid}".
std::filesystem::path resolve_home_dir();

// The home directory of `uid` in the password database; nullopt when there
// is no entry or it names no directory.
std::optional<std::string> password_db_home(uid_t uid);

// resolve_home_dir with its inputs given: the raw value of HOME (nullopt:
// unset), the uid and the password-database lookup.
std::filesystem::path resolve_home_dir(const std::optional<std::string>& home_env, uid_t uid,
                                       const std::function<std::optional<std::string>(uid_t)>& lookup);

}  // namespace velmar::base::fs
