#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmar::test {

struct ProgramRun {
  // The exit status, or 128 + the signal that ended it; -1 when it could not
  // be started or outlived its time limit (see timed_out).
  int status = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv (argv[0] looked up in PATH when it has no slash) with exactly
// `env`, standard input from /dev/null and its output captured, in a process
// group of its own. At the limit the group is killed; once the program has
// ended, whatever it left running in its group is killed too.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       std::chrono::milliseconds limit);

// A program left running in a process group of its own, with no input or
// output; the group is killed and the program reaped when this goes.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  // -1 when it could not be started.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// This process's sanitizer settings (ASAN_OPTIONS and its kin) as NAME=value
// entries, so that a program a test runs reports the way the test does.
std::vector<std::string> sanitizer_environment();

}  // namespace velmar::test
