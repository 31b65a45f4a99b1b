#include "core/src/acp_mcp/facade_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "core/src/acp/protocol.hpp"

namespace velmar::core::acp_mcp {

namespace json = boost::json;
namespace log = base::log;

namespace {
constexpr const char* kTarget = "velmar_core::acp_mcp";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  int close() noexcept { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};
}  // namespace

std::filesystem::path facade_config_path(const std::filesystem::path& dir) { return dir / ".velmar" / "mcp-facade.json"; }

json::value facade_config(const std::string& facade_url) {
  json::object velmar{{"headers", json::object{{"Authorization", "Bearer ${VELMAR_SESSION_TOKEN}"}}}, {"url", facade_url}};
  return json::object{{"mcpServers", json::object{{"velmar", std::move(velmar)}}}};
}

void write_json_atomic_blocking(const std::filesystem::path& target, const json::value& value) {
  std::filesystem::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw base::os_error(fmt::format("cannot create {}", dir.string()), ec);
  } else {
    dir = ".";
  }
  const std::string body = acp::to_pretty_sorted_json(value);
  std::string name = target.filename().string();
  if (name.empty()) name = "mcp.json";
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) throw base::os_error(fmt::format("cannot open {}", dir.string()), errno);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = fmt::format(".{}.velmar-tmp.{}.{}", name, ::getpid(), base::crypto::random_hex(8));
    // Exclusive and never through a link: a name planted in a shared
    // working directory cannot redirect the write.
    fd = ::openat(dirfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) throw base::os_error(fmt::format("cannot create {}", tmp), errno);
  }
  if (fd < 0) throw base::os_error(fmt::format("cannot create {}", tmp), EEXIST);
  Fd file(fd);
  auto discard = [&](const char* what, int err) {
    file.close();
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    throw base::os_error(fmt::format("cannot write {}: {}", target.string(), what), err);
  };
  std::size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(file.get(), body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) discard("write failed", n == 0 ? EIO : errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) discard("fsync failed", errno);
  if (file.close() != 0) {
    int err = errno;
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    throw base::os_error(fmt::format("cannot write {}: close failed", target.string()), err);
  }
  if (::renameat(dirfd.get(), tmp.c_str(), dirfd.get(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    throw base::os_error(fmt::format("cannot write {}: rename failed", target.string()), err);
  }
  if (::fsync(dirfd.get()) != 0)
    VLOG_WARN(kTarget, "MCP config: directory fsync failed \u2014 the rename may not survive a crash",
              log::kv("dir", dir.string()), log::kv("error", std::strerror(errno)));
}

boost::asio::awaitable<void> write_json_atomic(std::filesystem::path target, json::value value) {
  // Named, not a temporary: g++ 12 destroys lambda temporaries of a co_await twice.
  auto job = [target = std::move(target), value = std::move(value)] { write_json_atomic_blocking(target, value); };
  co_await base::async::run_blocking(std::move(job));
}

boost::asio::awaitable<void> write_facade_mcp_config(std::filesystem::path working_dir, std::string facade_url) {
  auto path = facade_config_path(working_dir);
  auto value = facade_config(facade_url);
  co_await write_json_atomic(std::move(path), std::move(value));
}

void report_facade_status(bool facade_configured, const std::filesystem::path& working_dir) {
  if (!facade_configured) {
    VLOG_INFO(kTarget,
              "browser control: unconfigured \u2014 no [mcp] section in config.toml, so browser tools are unavailable and "
              "nothing was started. Add [mcp] to enable them.");
    return;
  }
  std::string p = facade_config_path(working_dir).string();
  VLOG_INFO(kTarget,
            "browser control: the VLM MCP Facade is running ([mcp] configured), and velmar has written its entry to the "
            "file above. velmar does NOT modify your agent's MCP config, so browser tools stay unavailable until that "
            "entry is in place.",
            log::kv("facade_config", p));
  VLOG_INFO(kTarget, fmt::format("browser control \u2014 to finish wiring, run ONE of these for your agent:  kiro:  "
                                 "kiro-cli mcp import --file {} workspace   (do not pass --force)  |  cursor: no import "
                                 "mechanism exists \u2014 paste the contents of {} into the \"mcpServers\" object of "
                                 ".cursor/mcp.json yourself",
                                 p, p));
}

}  // namespace velmar::core::acp_mcp
