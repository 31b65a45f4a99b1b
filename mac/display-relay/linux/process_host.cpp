// The process services: the peer's process id (SO_PEERCRED), the parent's
// exit (a pidfd, or a poll where there is none), the socket created private,
// the respawn (/proc/self/exe and posix_spawn).
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mac/display-relay/linux/layer.hpp"

namespace velmar::mac::display_relay::linux_layer {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kExitPoll{500};

// Follows one process until it has ended; `exited` runs once, on the executor.
class PidWatch : public std::enable_shared_from_this<PidWatch> {
 public:
  PidWatch(asio::any_io_executor ex, pid_t pid, std::function<void()> exited)
      : pid_(pid), exited_(std::move(exited)), descriptor_(ex), timer_(ex) {}

  void start() {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd >= 0) {
      descriptor_.assign(fd);
      // A pidfd becomes readable when its process ends.
      descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                             [weak = weak_from_this()](const boost::system::error_code& ec) {
                               if (auto self = weak.lock(); self && !ec) self->exited_();
                             });
      return;
    }
    if (errno == ESRCH) return;  // already gone: the start-up check sees it
    poll();
  }

 private:
  void poll() {
    timer_.expires_after(kExitPoll);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      if (::kill(self->pid_, 0) != 0 && errno == ESRCH) {
        self->exited_();
        return;
      }
      self->poll();
    });
  }

  pid_t pid_;
  std::function<void()> exited_;
  asio::posix::stream_descriptor descriptor_;
  asio::steady_timer timer_;
};

class LinuxProcessHost final : public ProcessHost {
 public:
  std::optional<pid_t> peerProcess(int fd) override {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
      return std::nullopt;
    }
    return credentials.pid;
  }

  std::shared_ptr<void> watchExit(asio::any_io_executor executor, pid_t pid, std::function<void()> exited) override {
    auto watch = std::make_shared<PidWatch>(std::move(executor), pid, std::move(exited));
    watch->start();
    return watch;
  }

  // The socket inode's mode becomes the file's, so the file is 0600 from bind on.
  int bindPrivate(int fd, const sockaddr_un& address) override {
    if (fd >= 0 && ::fchmod(fd, 0600) != 0) return -1;
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }

  std::string executablePath(const std::string& programName) override {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return programName;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Linux attributes no privacy permissions to a responsible process.
  int disclaimResponsibility() override { return 0; }

  int spawn(const std::string& path, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, pid_t& child) override {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    return ::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), envp.data());
  }
};

}  // namespace

std::unique_ptr<ProcessHost> makeProcessHost() { return std::make_unique<LinuxProcessHost>(); }

}  // namespace velmar::mac::display_relay::linux_layer
