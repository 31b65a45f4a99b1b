// The stdio transport: an MCP server as a child process, one compact JSON
// message per line on its standard input and output.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mcp/src/protocol/transport.hpp"

namespace velmar::mcp::protocol {

// A message line longer than this ends the session.
inline constexpr std::size_t kMaxMessageBytes = 16 << 20;

struct StdioCommand {
  // A path, or a name looked up in the PATH of `env`.
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment; nothing else is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // How long the child may take to go after its input is closed and the
  // group got SIGTERM, before SIGKILL.
  std::chrono::milliseconds stop_grace{1000};
};

// The child's standard error, for whoever forwards it. Reading ends at end
// of file (the child and everything holding the pipe are gone).
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  // The next bytes; nullopt at end of file. Throws base::Error on a read error.
  virtual boost::asio::awaitable<std::optional<std::string>> read_some() = 0;
};

struct StdioStart {
  std::unique_ptr<Transport> transport;
  std::unique_ptr<PipeReader> stderr_pipe;
};

// Starts the child (no shell, its own process group, the broker's working
// directory, three pipes). Throws base::process::SpawnError with the
// operating system's text when it cannot start. Dropping the transport
// kills the child's group; its close() stops it in order.
StdioStart spawn_stdio(boost::asio::any_io_executor ex, const StdioCommand& command);

}  // namespace velmar::mcp::protocol
