#include "mac/display-relay/process.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/time/sleep.hpp"
#include "mac/display-relay/connection.hpp"

namespace velmar::mac::display_relay {
namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kAcceptBackoff{100};

// The respawned child, for the SIGTERM handler of the respawning process.
std::atomic<pid_t> disclaimedHost{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern "C" void forwardTerminate(int) {
  const pid_t child = disclaimedHost.load();
  if (child > 0) ::kill(child, SIGTERM);
}

std::string errnoText(int code) { return std::strerror(code); }

}  // namespace

std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2 && arguments.size() != 3) return std::nullopt;
  CommandLine line;
  line.socketPath = arguments[1];
  if (arguments.size() == 3) {
    if (arguments[2] != kOwnPermissionsFlag) return std::nullopt;
    line.ownPermissions = true;
  }
  return line;
}

std::optional<std::string> environmentValue(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

pid_t parentFrom(const std::optional<std::string>& value, pid_t ownParent) {
  if (!value) return ownParent;
  std::string_view v = *value;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.size() > 10) return ownParent;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return ownParent;
    n = n * 10 + (c - '0');
  }
  if (negative) n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return ownParent;
  // 0 and negative ids name process groups (or every process): no exit
  // watch can follow them and no peer matches them.
  if (n < 1) return ownParent;
  return static_cast<pid_t>(n);
}

// ---- ViewerCount ------------------------------------------------------------

struct ViewerCount::State {
  asio::any_io_executor queue;
  const base::time::Clock& clock;
  std::chrono::nanoseconds idle;
  std::function<void(int)> exit;
  // Touched on the main queue only.
  int viewers = 0;
  struct Pending {
    asio::cancellation_signal signal;
    bool done = false;
  };
  // The armed exit is the last entry; earlier ones were cancelled and are
  // kept until their task has ended, since the slot refers to the signal.
  std::list<Pending> idleExit;
};

namespace {

asio::awaitable<void> idleExitTask(std::shared_ptr<ViewerCount::State> s, ViewerCount::State::Pending* pending) {
  bool reached = true;
  try {
    co_await base::time::sleep_for(s->clock, s->idle);
  } catch (const boost::system::system_error&) {
    reached = false;  // cancelled by a new session
  }
  pending->done = true;
  if (reached) s->exit(kExitOrderly);
}

}  // namespace

ViewerCount::ViewerCount(asio::any_io_executor mainQueue, const base::time::Clock& clock, std::chrono::nanoseconds idle,
                         std::function<void(int)> exit)
    : state(std::make_shared<State>(State{std::move(mainQueue), clock, idle, std::move(exit), 0, {}})) {}

ViewerCount::~ViewerCount() = default;

void ViewerCount::viewerCount(int change) {
  asio::post(state->queue, [s = state, change] {
    s->viewers += change;
    s->idleExit.remove_if([](const State::Pending& p) { return p.done; });
    if (!s->idleExit.empty() && !s->idleExit.back().done) s->idleExit.back().signal.emit(asio::cancellation_type::all);
    if (s->viewers != 0) return;
    State::Pending& pending = s->idleExit.emplace_back();
    asio::co_spawn(s->queue, idleExitTask(s, &pending), asio::bind_cancellation_slot(pending.signal.slot(), asio::detached));
  });
}

std::optional<int> ViewerCount::current(std::chrono::milliseconds limit) const {
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> future = answer->get_future();
  asio::post(state->queue, [s = state, answer] { answer->set_value(s->viewers); });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// ---- Process ----------------------------------------------------------------

struct Process::Main {
  asio::io_context queue;
  asio::executor_work_guard<asio::io_context::executor_type> work{queue.get_executor()};
  asio::signal_set terminated{queue};
  asio::thread_pool finding{2};
  FittedRegistry registry;
  std::optional<ViewerCount> count;
  std::shared_ptr<void> parentGone;
  std::optional<ViewerServices> services;
  CommandLine line;
  pid_t parent = 0;
  bool ownPermissions = false;
  std::string permissionHolder;
};

Process::Process(Platform p, Output& o, const base::time::Clock& c, std::chrono::nanoseconds i,
                 std::function<void(int)> exit)
    : platform(p), output(o), clock(c), idle(i), exitProcess(std::move(exit)), m(std::make_unique<Main>()) {}

Process::~Process() = default;

void Process::fail(std::string_view message) {
  report(message);
  exitProcess(kExitFailed);
}

void Process::report(std::string_view message) { output.err(std::string("display-relay: ").append(message)); }

void Process::main(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);  // a write to a closed viewer fails instead of ending the process

  const std::optional<CommandLine> line = parseCommandLine(arguments);
  if (!line) {
    output.err(kUsage);
    exitProcess(kExitUsage);
    return;
  }
  m->line = *line;
  if (line->ownPermissions) {
    runDisclaimed(*line, arguments, environment);
    return;
  }

  const std::optional<std::string> value = environmentValue(environment, parentKey);
  m->ownPermissions = value.has_value();
  m->parent = parentFrom(value, ::getppid());

  m->parentGone = platform.host.watchExit(m->queue.get_executor(), m->parent, [this] { leave(); });
  m->terminated.add(SIGTERM);
  m->terminated.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) leave();
  });
  m->count.emplace(m->queue.get_executor(), clock, idle, exitProcess);

  if (::kill(m->parent, 0) != 0) {
    exitProcess(kExitOrderly);
    return;
  }
  m->permissionHolder = m->ownPermissions ? "display-relay" : "Tarkel";
  if (!platform.permissions.screenCaptureAllowed()) {
    platform.permissions.requestScreenCapture();
    fail("Screen Recording is not allowed for " + m->permissionHolder + " yet");
    return;
  }
  if (!platform.permissions.accessibilityTrusted(true)) {
    fail("Accessibility is not allowed for " + m->permissionHolder +
         " yet. Allow it on this Mac in System Settings > Privacy & Security > Accessibility.");
    return;
  }
  const int server = listenOn(line->socketPath);
  if (server < 0) return;
  output.out("listening on " + line->socketPath);

  m->services.emplace(ViewerServices{
      platform.permissions, platform.captures, platform.encoders, platform.inputs, platform.windows, m->registry, clock,
      ::getpid(), m->parent, [this](std::string_view text) { report(text); },
      [this](std::string_view text) { fail(text); },
      [this] {
        const std::optional<int> running = m->count->current(std::chrono::seconds(5));
        return !running || *running <= 1;
      }});
  m->count->viewerCount(0);
  // The accept loop runs for the life of the process, which ends through exit.
  std::thread([this, server] { acceptLoop(server); }).detach();
  m->queue.run();
}

int Process::listenOn(const std::string& path) {
  // Only a socket is replaced: a regular file given by mistake stays, and bind
  // then reports the path as in use.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() > kMaxPathBytes) {
    fail("socket path too long");
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  if (platform.host.bindPrivate(fd, address) != 0 || ::listen(fd, kListenBacklog) != 0) {
    fail("cannot listen on " + path + ": " + errnoText(errno));
    return -1;
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

void Process::acceptLoop(int server) {
  for (;;) {
    const int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An exhausted descriptor table must not spin a core.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    }
    const std::optional<pid_t> peer = platform.host.peerProcess(fd);
    if (!peer || *peer != m->parent) {
      ::close(fd);
      continue;
    }
    serve(fd);
  }
}

namespace {

asio::awaitable<AwakeResult> findDisplay(Screens& screens, const base::time::Clock& clock) {
  std::function<void()> wake = [&screens] { screens.wake(); };
  std::function<std::optional<Display>()> find = [&screens] { return screens.find(); };
  co_return co_await awakeDisplay(std::move(wake), std::move(find), clock);
}

}  // namespace

void Process::serve(int fd) {
  auto task = [this, fd]() -> asio::awaitable<void> {
    const AwakeResult result = co_await findDisplay(platform.screens, clock);
    if (result.error) {
      report("no screen: " + *result.error);
      ::close(fd);
      co_return;
    }
    if (!result.display) {
      report("no display to show, even after waking it");
      ::close(fd);
      co_return;
    }
    const Display display = *result.display;
    // Each session runs on a thread of its own for the life of the session.
    std::thread([this, fd, display] {
      m->count->viewerCount(+1);
      {
        Viewer viewer(std::make_unique<Connection>(fd), display, *m->services);
        viewer.run();
      }
      m->count->viewerCount(-1);
    }).detach();
  };
  asio::co_spawn(m->finding, std::move(task), asio::detached);
}

void Process::leave() {
  for (const auto& [viewer, window] : m->registry.snapshot()) window.restore(platform.windows);
  exitProcess(kExitOrderly);
}

void Process::runDisclaimed(const CommandLine& line, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment) {
  if (platform.host.disclaimResponsibility() != 0) {
    fail("could not take its own permissions");
    return;
  }
  const std::string path = platform.host.executablePath(arguments[0]);
  std::vector<std::string> childEnvironment;
  const std::string prefix = std::string(parentKey) + "=";
  for (const std::string& entry : environment) {
    if (entry.compare(0, prefix.size(), prefix) != 0) childEnvironment.push_back(entry);
  }
  childEnvironment.push_back(prefix + std::to_string(::getppid()));
  // The flag is not passed on: the child serves and follows this process's parent.
  const std::vector<std::string> childArguments{path, line.socketPath};
  pid_t child = 0;
  if (const int error = platform.host.spawn(path, childArguments, childEnvironment, child); error != 0) {
    fail("could not start: " + errnoText(error));
    return;
  }
  disclaimedHost.store(child);
  struct sigaction forward {};
  forward.sa_handler = forwardTerminate;
  sigemptyset(&forward.sa_mask);
  ::sigaction(SIGTERM, &forward, nullptr);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      exitProcess(kExitFailed);
      return;
    }
  }
  exitProcess(WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailed);
}

}  // namespace velmar::mac::display_relay
