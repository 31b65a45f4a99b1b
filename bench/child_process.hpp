// A benchmark's helper process (a Node peer, a yardstick server): started
// through `sh -c`, its standard output read line by line, and ended with
// SIGTERM and a wait when the object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace velmar::bench {

class ChildProcess {
 public:
  explicit ChildProcess(const std::string& command) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line, however long, "" at the end.
  std::string line() {
    std::string out;
    char buf[8192];
    while (out_ && std::fgets(buf, sizeof buf, out_)) {
      out += buf;
      if (out.back() == '\n') break;
    }
    return out;
  }
  // The last line before the end, as JSON (null when there was none).
  boost::json::value last_json() {
    std::string last, l;
    while (!(l = line()).empty()) last = l;
    boost::system::error_code ec;
    auto v = boost::json::parse(last, ec);
    return ec ? boost::json::value() : v;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

}  // namespace velmar::bench
