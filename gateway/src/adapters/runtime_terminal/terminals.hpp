// Runtime terminals: interactive shells ("/bin/sh -i") on pseudo-terminals
// of their own, one per client-chosen terminal id of an "/acp" connection,
// each with a home of its own under `.tarkel/session-homes` and a fixed
// environment. Output goes to the client as numbered Base64 frames with a
// window of 8 unacknowledged ones; input, resizes and acknowledgements reach
// the terminal through a bounded queue of 32.
//
// `Service` is the process-wide part: the settings, the limit of 16 live
// terminals, the timings and the live terminals, which its `shutdown` ends.
// `Terminals` is one connection's registry; dropping it (or "/close") ends
// its terminals. A terminal's processes, background jobs in groups of their
// own included, end with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace velmar::gateway::adapters::runtime_terminal {

inline constexpr std::size_t kCapacity = 16;
inline constexpr std::size_t kInputQueue = 32;
inline constexpr std::size_t kMaxInputBytes = 16384;
inline constexpr std::size_t kReadBytes = 4096;
inline constexpr std::uint64_t kWindow = 8;
inline constexpr std::uint64_t kMaxHomeEpoch = 999999999999999;
inline constexpr std::size_t kMaxIdBytes = 128;

struct Settings {
  // VELMAR_RUNTIME_TERMINAL_CWD, when set and valid text.
  std::optional<std::string> cwd;
  // Where `.tarkel/session-homes` is made: VELMAR_RUNTIME_TERMINAL_HOME when
  // set and valid text, else the home start-up resolved.
  std::filesystem::path base;
  // The broker's own PATH, when set and valid text.
  std::optional<std::string> path;

  // `cwd` is an absolute path.
  bool enabled() const;
  // Read once with the endpoint's settings. A working directory that is not
  // blank but not absolute is logged (WARN) and leaves terminals off.
  static Settings from_env(const std::filesystem::path& home);
};

struct Timings {
  std::chrono::milliseconds write{1000};        // one input write
  std::chrono::milliseconds exit_status{5000};  // the shell's status after SIGKILL
  std::chrono::milliseconds drain{5000};        // output read after the shell exited
  std::chrono::milliseconds shutdown{2000};     // the broker's shutdown waits for its terminals
};

// Where a terminal's frame notifications go: one text each, never waiting.
// False when the connection's queue is closed (the terminal then ends).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool push(std::string text) = 0;
};

class Service final {
 public:
  explicit Service(Settings settings, Timings timings = {}, std::size_t capacity = kCapacity);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool enabled() const;
  const Settings& settings() const noexcept;
  // Live terminals at the moment of the call.
  std::size_t live_approx() const;
  // Refuses new terminals, ends every live one (processes killed, no frame
  // awaited) and waits for them at most the shutdown time. Idempotent.
  boost::asio::awaitable<void> shutdown();

  struct Core;

 private:
  friend class Terminals;
  std::shared_ptr<Core> core_;
};

// A terminal method's result, or the text the endpoint answers with -32006.
using Answer = std::variant<boost::json::value, std::string>;

// One connection's terminals, by terminal id. Used by one request at a
// time (the connection's task); its terminals run as tasks of their own.
class Terminals final {
 public:
  // Without a service (or with a service that is off) every request is
  // refused as on a runtime without terminals.
  static Terminals create(std::shared_ptr<Service> service);
  Terminals();
  Terminals(Terminals&&) noexcept;
  Terminals& operator=(Terminals&&) noexcept;
  // Ends every terminal of the connection.
  ~Terminals();

  // "_velmar/runtime/terminal/start", "/input", "/resize", "/ack" or
  // "/close" with its params (null when absent); frames go to `sink`.
  boost::asio::awaitable<Answer> request(std::string method, boost::json::value params, std::shared_ptr<FrameSink> sink);

  struct Registry;

 private:
  std::shared_ptr<Service> service_;
  std::unique_ptr<Registry> registry_;
};

// 1 to 128 of A-Z, a-z, 0-9, "_" and "-": terminal and session ids.
bool valid_id(std::string_view id) noexcept;
// The SHA-256 of the session id in lower-case hex, then ".g-" and the epoch
// when it is 1 or more.
std::string session_home_name(std::string_view session_id, std::uint64_t epoch);
// The shell's whole environment: the session home (text, invalid UTF-8 as
// U+FFFD) in HOME and the tool configuration variables, the session id and
// epoch, TERM, and PATH beginning with the home's ".local/bin".
std::vector<std::pair<std::string, std::string>> session_environment(const Settings& settings,
                                                                     const std::filesystem::path& home,
                                                                     std::string_view session_id, std::uint64_t epoch);

// The frame notification {"jsonrpc": "2.0", "method":
// "_velmar/runtime/terminal/frame", "params": {"frame", "terminalId"}},
// keys in ascending order; and the two frames.
std::string frame_notification(std::string_view terminal_id, const boost::json::value& frame);
boost::json::value data_frame(std::uint64_t sequence, std::string_view bytes);
boost::json::value exit_frame(int code);

}  // namespace velmar::gateway::adapters::runtime_terminal
