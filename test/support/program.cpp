/*
 * Runs child programs for tests, each leading a process group of its own, so that one kill of the
 * negated pid also reaches the descendants that stayed in the group. run_program sends output to
 * files in a temporary directory, polls until the leader ends or the limit passes, kills the
 * group, reaps the leader and only then reads the files. BackgroundProgram shares the spawn but
 * discards output and leaves kill and reap to its destructor.
 */
#include "test/support/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "test/support/temp_dir.hpp"

namespace velmar::test {
namespace {

using namespace std::chrono_literals;

// The pointers borrow from `strings`, which must outlive the result unchanged. The closing null
// marks the end for exec, so an empty list still yields one entry.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawns in a group of its own with standard input from /dev/null and the
// two outputs to the given files (/dev/null when empty).
pid_t spawn_in_group(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& out_path, const std::string& err_path) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int write_flags = O_WRONLY | O_CREAT | O_TRUNC;
  posix_spawn_file_actions_addopen(&actions, 1, out_path.empty() ? "/dev/null" : out_path.c_str(), write_flags, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.empty() ? "/dev/null" : err_path.c_str(), write_flags, 0600);
  // Group 0 makes the child's own pid its group number, which is what lets callers kill -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive exec, so both are reset here: the child starts with none
  // blocked and default handling, whatever this process had set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// An exit with code 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
int status_of(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       std::chrono::milliseconds limit) {
  ProgramRun run;
  TempDir dir;
  const std::string out = (dir / "out").string();
  const std::string err = (dir / "err").string();
  const pid_t pid = spawn_in_group(argv, env, out, err);
  if (pid < 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  siginfo_t info{};
  for (;;) {
    // Looked at without reaping: while the leader is a zombie its group
    // number cannot be reused, so the group kill below hits only its own.
    info.si_pid = 0;
    // With WNOHANG the call also returns 0 when nothing has ended yet; si_pid, zeroed before each
    // call, tells the two cases apart.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  if (!run.timed_out) run.status = status_of(info);
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : pid_(spawn_in_group(argv, env, "", "")) {}

BackgroundProgram::~BackgroundProgram() {
  // With pid_ at -1 the negation would be 1, and the signal would be aimed at process 1 instead of
  // a group.
  if (pid_ < 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::vector<std::string> sanitizer_environment() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace velmar::test
