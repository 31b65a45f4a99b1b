// The screen host process: the command line, the respawn that gives the
// program its own privacy permissions, the parent it serves and follows, the
// permission checks, the socket and its accept loop, the viewer count with
// its idle exit, and every exit path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/time/clock.hpp"
#include "mac/display-relay/display.hpp"
#include "mac/display-relay/fitting.hpp"
#include "mac/display-relay/platform.hpp"
#include "mac/display-relay/viewer.hpp"

namespace velmar::mac::display_relay {

inline constexpr std::string_view parentKey = "TARKEL_MAC_SCREEN_PARENT";
inline constexpr std::string_view kUsage = "usage: display-relay <socket-path> [--own-permissions]";
inline constexpr std::string_view kOwnPermissionsFlag = "--own-permissions";
inline constexpr std::size_t kMaxPathBytes = 103;
inline constexpr int kListenBacklog = 4;

// Exit statuses.
inline constexpr int kExitOrderly = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 64;

struct CommandLine {
  std::string socketPath;
  bool ownPermissions = false;  // "--own-permissions": respawn
};

// The socket path and the flag, or none for a usage error.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments);

// The value of `name` among "NAME=value" entries (the first one), or none.
std::optional<std::string> environmentValue(const std::vector<std::string>& environment, std::string_view name);

// The parent named by the variable's value: a decimal process id with an
// optional sign, fitting in 32 bits signed and at least 1; anything else
// (and no value) gives `ownParent`.
pid_t parentFrom(const std::optional<std::string>& value, pid_t ownParent);

// The number of running sessions and the idle exit, on the main queue: when
// the count comes back to 0, the process exits after `idle` unless a session
// starts first.
class ViewerCount {
 public:
  ViewerCount(boost::asio::any_io_executor mainQueue, const base::time::Clock& clock, std::chrono::nanoseconds idle,
              std::function<void(int)> exit);
  ~ViewerCount();
  ViewerCount(const ViewerCount&) = delete;
  ViewerCount& operator=(const ViewerCount&) = delete;

  // Posts the change to the main queue and re-arms the idle exit there.
  void viewerCount(int change);
  // The count as the main queue sees it after every change posted before;
  // none when the queue did not answer within `limit`.
  std::optional<int> current(std::chrono::milliseconds limit) const;

  struct State;

 private:
  std::shared_ptr<State> state;
};

// The process, built on a platform and its streams. `exit` ends the process
// (the program's flushes both streams and never returns).
class Process {
 public:
  Process(Platform platform, Output& output, const base::time::Clock& clock, std::chrono::nanoseconds idle,
          std::function<void(int)> exit);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Start-up in its order, then the main queue for ever. Returns only when
  // `exit` returns (never in the program).
  void main(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);

  // "display-relay: " + message on standard error, then exit status 1.
  void fail(std::string_view message);

 private:
  struct Main;
  void runDisclaimed(const CommandLine& line, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment);
  void leave();
  void report(std::string_view message);
  int listenOn(const std::string& path);
  void acceptLoop(int server);
  void serve(int fd);

  Platform platform;
  Output& output;
  const base::time::Clock& clock;
  const std::chrono::nanoseconds idle;
  std::function<void(int)> exitProcess;
  std::unique_ptr<Main> m;
};

}  // namespace velmar::mac::display_relay
