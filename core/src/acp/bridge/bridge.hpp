// The AgentCore bridge: the program itself acting as an ACP agent on its
// standard input and output, relaying each session to an ACP agent that runs
// in a shell on a remote AgentCore runtime.
//
//   Bridge bridge(ex, arn, region, command, fd_line_reader(ex, 0), fd_line_writer(ex, 1));
//   co_await bridge.run();  // returns when standard input ends
//
// One task handles the input lines in order. While a prompt turn runs, input
// is still read: cancels go to the shell at once, the client's answers to
// requests the remote agent made are typed into the shell, and any other
// request waits until the turn has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/async/bounded_channel.hpp"
#include "base/error/error.hpp"
#include "base/time/clock.hpp"
#include "core/src/acp/bridge/shell.hpp"

namespace velmar::base::async {
class TaskSet;
}

namespace velmar::core::bridge {

// Reads standard input line by line.
class LineReader {
 public:
  virtual ~LineReader() = default;
  // The next line without its "\n"; nullopt at the end of input. Throws
  // base::Error when reading fails or the line is not UTF-8.
  virtual boost::asio::awaitable<std::optional<std::string>> read_line() = 0;
};

// Writes standard output.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes all of `bytes`; throws base::Error.
  virtual boost::asio::awaitable<void> write(std::string bytes) = 0;
};

// Input lines longer than this are dropped (with a warning) up to their newline.
inline constexpr std::size_t kMaxInputLineBytes = 64u << 20;
inline constexpr std::size_t kInputBufferBytes = 8192;

// Over a descriptor the reader or writer then owns (pipes, terminals and
// regular files alike).
std::shared_ptr<LineReader> fd_line_reader(const boost::asio::any_io_executor& ex, int fd);
std::shared_ptr<LineWriter> fd_line_writer(const boost::asio::any_io_executor& ex, int fd);

struct BridgeOptions {
  RuntimeEndpoint endpoint;  // test seam: host, port and trust of the runtime
  ShellTimeouts shell;
  std::chrono::milliseconds prompt_silence{300'000};  // a turn ends after this long without agent output
  std::chrono::milliseconds write{120'000};           // one line to standard output
  base::aws::EnvLookup env = base::aws::process_env();
  std::shared_ptr<base::aws::CredentialsProvider> credentials;  // test seam
  ShellOpener opener;  // test seam: replaces the runtime connection
  const base::time::Clock* clock = &base::time::real_clock();
};

// Requests that arrive during a turn and wait for its end; past this many,
// input is no longer read until the turn ends.
inline constexpr std::size_t kMaxDeferredLines = 1024;
// Requests of remote agents whose answer may still come from the client.
inline constexpr std::size_t kMaxForwardedRequests = 1024;

class Bridge {
 public:
  Bridge(boost::asio::any_io_executor ex, std::string runtime_arn, std::string region, std::string command,
         std::shared_ptr<LineReader> reader, std::shared_ptr<LineWriter> writer, BridgeOptions options = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Until standard input ends (success) or reading or writing fails. Open
  // shells are closed on the way out.
  boost::asio::awaitable<void> run();

  boost::asio::awaitable<void> write_msg(const boost::json::value& msg);
  boost::asio::awaitable<void> write_response(const boost::json::value& id, boost::json::value result);
  boost::asio::awaitable<void> write_error(const boost::json::value& id, std::int32_t code, std::string_view message);

  boost::asio::awaitable<void> handle_prompt(boost::json::value id, boost::json::value params);
  boost::asio::awaitable<void> handle_cancel(const boost::json::value& params);
  // Throws ShellError.
  boost::asio::awaitable<ShellHandle> open_shell(std::string runtime_session_id);

  std::uint64_t next_request_id() const noexcept { return next_request_id_; }
  std::size_t shell_count() const noexcept { return shells_.size(); }

 private:
  struct InputItem {
    enum class Kind { Line, End, Failed } kind = Kind::Line;
    std::string line;
    std::optional<base::Error> error;
  };
  using InputChannel = base::async::BoundedChannel<InputItem>;

  static boost::asio::awaitable<void> pump_input(std::shared_ptr<LineReader> reader, std::shared_ptr<InputChannel> out);
  boost::asio::awaitable<void> run_on_strand();
  boost::asio::awaitable<void> handle_line(std::string_view line);
  boost::asio::awaitable<void> handle_new(const boost::json::value& id);
  // During a turn: false once input must not be read until the turn ends.
  boost::asio::awaitable<bool> handle_input_in_turn(InputItem item);
  boost::asio::awaitable<void> relay_answer(const boost::json::value& msg);
  void remember_forwarded(const boost::json::value& request_id, const std::string& sid);
  void drop_shell(const std::string& sid);
  boost::asio::awaitable<void> close_all_shells();
  std::uint64_t now_ms() const;

  boost::asio::any_io_executor ex_;
  boost::asio::any_io_executor strand_;
  std::string runtime_arn_, region_, command_;
  std::shared_ptr<LineReader> reader_;
  std::shared_ptr<LineWriter> writer_;
  BridgeOptions options_;
  std::unique_ptr<RuntimeShells> runtime_;
  std::map<std::string, ShellHandle> shells_;
  std::uint64_t next_request_id_ = 1000;
  std::shared_ptr<InputChannel> input_;
  std::unique_ptr<base::async::TaskSet> input_task_;
  std::deque<InputItem> deferred_;
  std::map<std::string, std::string> forwarded_;  // remote request id (JSON) -> client session id
};

// The session ids of a time stamp m (milliseconds since the epoch).
std::string acp_session_id(std::uint64_t m);
// prefix ("vlm-session-" or "vlm-reconnect-") + m in 20 digits + "-" + 32
// random hex digits, so two bridges starting a session in the same
// millisecond never share a runtime session.
std::string runtime_session_id(std::string_view prefix, std::uint64_t m);

// The `agentcore-bridge` sub-command: a Bridge on the process's standard
// input and output.
boost::asio::awaitable<void> run_bridge(std::string runtime_arn, std::string region, std::string command);

}  // namespace velmar::core::bridge
