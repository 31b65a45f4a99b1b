#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/process/spawn_internal.hpp"

namespace velmar::base::process::detail {

namespace {

// The kernel's own sigaction record (the one rt_sigaction reads): glibc's
// wrapper refuses the two signals it keeps for itself, and the sanitizers
// intercept it.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

constexpr int kLastSignal = 64;
constexpr std::size_t kChildStack = 64 * 1024;

// Ends the child with the errno of the call that failed.
__attribute__((no_sanitize("address", "undefined"))) int child_failed(LaunchPlan* plan) {
  plan->error = errno;
  ::syscall(SYS_exit, 127);
  return 127;
}

// What runs between clone and exec. (dup3 stands for dup2, which some
// architectures lack: its two descriptors always differ here.) It shares the spawner thread's memory
// while that thread waits, so it makes raw system calls only and reports a
// failure through `plan->error`.
__attribute__((no_sanitize("address", "undefined"))) int launch_child(void* arg) {
  auto* plan = static_cast<LaunchPlan*>(arg);
  // A handler of the broker must never run here, and the program starts
  // with every signal at its default.
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  }
  // The child dies with the broker. The signal is armed now; a broker that
  // died before that left the child to another parent, which is checked
  // right after.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return child_failed(plan);
  if (static_cast<pid_t>(::syscall(SYS_getppid)) != plan->parent) ::syscall(SYS_exit, 1);
  if (plan->pty_slave != nullptr) {
    if (::syscall(SYS_setsid) < 0) return child_failed(plan);
    // Opened after setsid and without O_NOCTTY, the terminal becomes the
    // controlling terminal.
    const long fd = ::syscall(SYS_openat, AT_FDCWD, plan->pty_slave, O_RDWR, 0);
    if (fd < 0) return child_failed(plan);
    if (fd != 0) {
      if (::syscall(SYS_dup3, fd, 0, 0) < 0) return child_failed(plan);
      ::syscall(SYS_close, fd);
    }
    if (::syscall(SYS_dup3, 0, 1, 0) < 0 || ::syscall(SYS_dup3, 0, 2, 0) < 0) return child_failed(plan);
  } else {
    if (::syscall(SYS_setpgid, 0, 0) != 0) return child_failed(plan);
    for (int i = 0; i < 3; ++i)
      if (plan->streams[i] >= 0 && ::syscall(SYS_dup3, plan->streams[i], i, 0) < 0) return child_failed(plan);
  }
  if (plan->cwd != nullptr && ::syscall(SYS_chdir, plan->cwd) != 0) return child_failed(plan);
  // Asio's sockets and many library descriptors are not close-on-exec.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
    for (long fd = 3; fd < plan->max_fd; ++fd) ::syscall(SYS_close, fd);
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
  return child_failed(plan);
}

// The one thread that starts every child. A parent-death signal follows the
// thread that created the child, not the process, so the creator must live
// as long as the broker: this thread is never ended (a process that forks
// gets a spawner of its own on first use).
class Spawner {
 public:
  Spawner() : stack_(::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {
    if (stack_ == MAP_FAILED) throw std::system_error(errno, std::generic_category());
    std::thread([this] { serve(); }).detach();
  }

  // Runs `plan` on the spawner thread and waits for the outcome: the child's
  // pid, or -1 with `plan.error` set.
  pid_t launch(LaunchPlan& plan) {
    Request req{&plan};
    std::unique_lock lock(mu_);
    queue_.push_back(&req);
    wake_.notify_one();
    done_.wait(lock, [&] { return req.done; });
    return req.pid;
  }

 private:
  struct Request {
    LaunchPlan* plan;
    pid_t pid = -1;
    bool done = false;
  };

  void serve() {
    // Nothing is delivered to this thread: no handler runs in a child that
    // still shares its memory.
    const unsigned long all = ~0UL;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
    for (;;) {
      Request* req = nullptr;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        req = queue_.front();
        queue_.pop_front();
      }
      req->pid = start(*req->plan);
      std::lock_guard lock(mu_);
      req->done = true;
      done_.notify_all();
    }
  }

  pid_t start(LaunchPlan& plan) {
    plan.error = 0;
    plan.parent = ::getpid();
    // The thread waits until the child has called exec or exited.
    const pid_t pid = ::clone(launch_child, static_cast<char*>(stack_) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              &plan);
    if (pid < 0) {
      plan.error = errno;
      return -1;
    }
    if (plan.error != 0) {
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }

  void* stack_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Request*> queue_;
};

// Never destroyed: the thread outlives every static destructor.
Spawner& spawner() {
  static std::mutex mu;
  static Spawner* current = nullptr;
  static pid_t owner = 0;
  std::lock_guard lock(mu);
  if (current == nullptr || owner != ::getpid()) {
    current = new Spawner();
    owner = ::getpid();
  }
  return *current;
}

}  // namespace

pid_t launch(LaunchPlan& plan) {
  struct rlimit lim{};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < (1 << 20)
                     ? static_cast<long>(lim.rlim_cur)
                     : 1 << 16;
  try {
    return spawner().launch(plan);
  } catch (const std::system_error& e) {
    plan.error = e.code().value() != 0 ? e.code().value() : EAGAIN;
    return -1;
  }
}

}  // namespace velmar::base::process::detail
