#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/error/error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "core/src/acp/protocol.hpp"
#include "gateway/src/adapters/runtime_terminal/log_detail.hpp"
#include "gateway/src/adapters/runtime_terminal/terminal_detail.hpp"

namespace velmar::gateway::adapters::runtime_terminal {

namespace json = boost::json;
namespace fs = std::filesystem;
using detail::kTarget;

bool Settings::enabled() const { return cwd && fs::path(*cwd).is_absolute(); }

Settings Settings::from_env(const fs::path& home) {
  Settings s;
  s.cwd = base::text::env_var("VELMAR_RUNTIME_TERMINAL_CWD");
  if (s.cwd && !base::text::trim(*s.cwd).empty() && !s.enabled()) {
    VLOG_WARN(kTarget, "VELMAR_RUNTIME_TERMINAL_CWD is not an absolute path; runtime terminals are off");
  }
  const auto own_home = base::text::env_var("VELMAR_RUNTIME_TERMINAL_HOME");
  s.base = own_home ? fs::path(*own_home) : home;
  s.path = base::text::env_var("PATH");
  return s;
}

bool valid_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string session_home_name(std::string_view session_id, std::uint64_t epoch) {
  std::string name = base::crypto::sha256_hex(base::crypto::ByteView(session_id));
  if (epoch >= 1) name += ".g-" + std::to_string(epoch);
  return name;
}

std::vector<std::pair<std::string, std::string>> session_environment(const Settings& settings, const fs::path& home,
                                                                     std::string_view session_id, std::uint64_t epoch) {
  static constexpr std::pair<std::string_view, std::string_view> kBeneathHome[] = {
      {"XDG_CONFIG_HOME", ".config"},
      {"XDG_CACHE_HOME", ".cache"},
      {"XDG_DATA_HOME", ".local/share"},
      {"XDG_STATE_HOME", ".local/state"},
      {"CLOUDSDK_CONFIG", ".config/gcloud"},
      {"GH_CONFIG_DIR", ".config/gh"},
      {"AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials"},
      {"AWS_CONFIG_FILE", ".aws/config"},
      {"KUBECONFIG", ".kube/config"},
      {"AZURE_CONFIG_DIR", ".azure"},
      {"DOCKER_CONFIG", ".docker"},
      {"GIT_CONFIG_GLOBAL", ".gitconfig"},
      {"NPM_CONFIG_USERCONFIG", ".npmrc"},
      {"GNUPGHOME", ".gnupg"},
  };
  const std::string text = core::acp::lossy_utf8(home.native());
  std::vector<std::pair<std::string, std::string>> env;
  env.reserve(21);
  env.emplace_back("HOME", text);
  env.emplace_back("TARKEL_SESSION_HOME", text);
  env.emplace_back("TARKEL_SESSION_ID", std::string(session_id));
  env.emplace_back("TARKEL_SESSION_HOME_EPOCH", std::to_string(epoch));
  env.emplace_back("TERM", "xterm-256color");
  env.emplace_back("PATH", text + "/.local/bin:" + settings.path.value_or("/usr/local/bin:/usr/bin:/bin"));
  for (const auto& [name, rel] : kBeneathHome) env.emplace_back(std::string(name), text + "/" + std::string(rel));
  env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  return env;
}

std::string frame_notification(std::string_view terminal_id, const json::value& frame) {
  return core::acp::sorted_notification("_velmar/runtime/terminal/frame",
                                        {{"frame", frame}, {"terminalId", terminal_id}});
}

json::value data_frame(std::uint64_t sequence, std::string_view bytes) {
  json::object frame;
  frame["data"] = base::crypto::base64_encode(base::crypto::ByteView(bytes));
  frame["sequence"] = sequence;
  frame["type"] = "data";
  return frame;
}

json::value exit_frame(int code) {
  json::object frame;
  frame["code"] = code;
  frame["type"] = "exit";
  return frame;
}

namespace detail {

namespace {

base::Error io_failure(std::string what, int err) {
  return base::Error(std::move(what), {std::strerror(err)});
}

// A directory created when missing (the parent's descriptor, or a path),
// refused when it is a symbolic link or no directory, set to 0700 through a
// descriptor that follows no link, and returned open.
base::fs::UniqueFd private_directory(int parent, const fs::path& path, std::string_view shown) {
  if (::mkdirat(parent, path.c_str(), 0777) != 0 && errno != EEXIST) {
    throw io_failure(fmt::format("cannot create {}", shown), errno);
  }
  struct stat st{};
  if (::fstatat(parent, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw io_failure(fmt::format("cannot look at {}", shown), errno);
  }
  if (S_ISLNK(st.st_mode)) throw base::Error("Invalid session home", {fmt::format("{} is a symbolic link", shown)});
  base::fs::UniqueFd fd(::openat(parent, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    if (e == ELOOP) throw base::Error("Invalid session home", {fmt::format("{} is a symbolic link", shown)});
    throw io_failure(fmt::format("cannot open {}", shown), e);
  }
  if (::fchmod(fd.get(), 0700) != 0) throw io_failure(fmt::format("cannot set the mode of {}", shown), errno);
  return fd;
}

}  // namespace

fs::path prepare_session_home(const fs::path& base_dir, std::string_view session_id, std::uint64_t epoch,
                              const std::optional<std::string>& keychain_home) {
  const fs::path dir = base_dir / ".tarkel";
  std::error_code ec;
  // The parents are followed as they are (a linked `.tarkel` or base included).
  fs::create_directories(dir, ec);
  if (ec) throw base::Error(fmt::format("cannot create {}", dir.string()), {ec.message()});
  const auto homes = private_directory(AT_FDCWD, dir / "session-homes", "the session-homes directory");
  const std::string name = session_home_name(session_id, epoch);
  const auto home_fd = private_directory(homes.get(), name, "the session home");
  const fs::path home = dir / "session-homes" / name;
  if (!keychain_home) return home;
  fs::create_directories(home / "Library", ec);
  if (ec) throw base::Error("cannot create the session home's Library", {ec.message()});
  const fs::path link = home / "Library" / "Keychains";
  const fs::path target = fs::path(*keychain_home) / "Library" / "Keychains";
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    const int e = errno;
    struct stat st{};
    // A link already there is kept; anything else in its place is a failure.
    if (e != EEXIST || ::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      throw io_failure("cannot link the session home's Keychains", e);
    }
  }
  return home;
}

}  // namespace detail

}  // namespace velmar::gateway::adapters::runtime_terminal
