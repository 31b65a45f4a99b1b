// Runs an end-to-end test again inside a network namespace of its own with
// only loopback up, where the machine allows one, so that a request meant
// for the tests' fakes that went anywhere else fails.
//
//   TEST(Suite, Name) {
//     if (ran_in_loopback_namespace()) return;  // the child judged it
//     ...
//   }
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/temp_dir.hpp"

extern char** environ;

namespace velmar::app::testing {

using namespace std::chrono_literals;

inline constexpr const char* kInNamespace = "VELMAR_TEST_LOOPBACK_NETNS";

// Writes a whole text to a /proc file (async-signal-safe: after fork).
inline bool write_proc(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto n = static_cast<ssize_t>(std::strlen(text));
  const bool ok = ::write(fd, text, static_cast<size_t>(n)) == n;
  ::close(fd);
  return ok;
}

// Runs the current test again in a child inside a new network namespace
// with only loopback up. Returns nullopt when the machine allows no such
// namespace (the caller then runs the test here), else the child's exit
// status and its output.
inline std::optional<std::pair<int, std::string>> rerun_in_loopback_namespace(const test::TempDir& dir) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kInNamespace) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data(), const_cast<char*>(filter.c_str()), nullptr};
  const std::string out_path = (dir / "netns-run.txt").string();
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (::unshare(CLONE_NEWNET) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(77);
      if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", uid_map.c_str()) ||
          !write_proc("/proc/self/gid_map", gid_map.c_str())) {
        ::_exit(77);
      }
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, "lo", 3);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) ::_exit(77);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) ::_exit(77);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) return std::nullopt;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + 180s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::make_pair(-1, "timed out after 180 s\n" + test::read_file(out_path));
    }
    std::this_thread::sleep_for(50ms);
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code == 77) return std::nullopt;
  return std::make_pair(code, test::read_file(out_path));
}

// In the parent: true when the test ran (and was judged) in the namespace.
inline bool ran_in_loopback_namespace() {
  if (std::getenv(kInNamespace)) {
    // In the child: loopback must be the only interface there is.
    std::ifstream dev("/proc/self/net/dev");
    std::vector<std::string> names;
    for (std::string line; std::getline(dev, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const auto first = line.find_first_not_of(' ');
      names.push_back(line.substr(first, colon - first));
    }
    EXPECT_EQ(names, std::vector<std::string>{"lo"});
    return false;
  }
  test::TempDir dir;
  auto result = rerun_in_loopback_namespace(dir);
  if (!result) return false;
  EXPECT_EQ(result->first, 0) << result->second;
  EXPECT_NE(result->second.find("[  PASSED  ] 1 test"), std::string::npos) << result->second;
  return true;
}

}  // namespace velmar::app::testing
