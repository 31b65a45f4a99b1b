// What the protocol tests share: a recording client handler, the scripted
// SDK server's command line, and the initialize parameters they send.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "mcp/src/protocol/client.hpp"
#include "mcp/src/protocol/stdio_transport.hpp"
#include "test/support/peers.hpp"

namespace velmar::mcp::protocol::testing {

// Inline, like the other free functions here, because a header included by several sources may not
// define an ordinary function in each of them.
inline std::string scripted_server() { return test::source_dir() + "/mcp/tests/peers/scripted_server.mjs"; }

// Declares the roots capability, which goes with RecordingHandler answering roots/list; change the
// two together.
inline boost::json::object client_info() {
  return boost::json::object{{"protocolVersion", kLatestProtocolVersion},
                             {"capabilities", boost::json::object{{"roots", boost::json::object{}}}},
                             {"clientInfo", boost::json::object{{"name", "velmar-test"}, {"version", "0"}}}};
}

// Answers roots/list with one root and refuses every other request.
class RecordingHandler final : public ClientHandler {
 public:
  boost::json::object get_info() override { return client_info(); }
  boost::asio::awaitable<boost::json::value> handle_request(std::string method, boost::json::value,
                                                            PeerContext peer) override {
    {
      // Recorded before the method is looked at, so refused requests appear as well, as
      // "roots/list@" plus the server's name.
      std::lock_guard lock(mu);
      requests.push_back(method + "@" + peer.server_name);
    }
    if (method == "roots/list") {
      boost::json::array roots{boost::json::object{{"uri", "file:///work"}, {"name", "work"}}};
      co_return boost::json::value(boost::json::object{{"roots", roots}});
    }
    throw RpcError(RpcError::kMethodNotFound, "Method not found: " + method);
  }
  void on_logging_message(const LoggingMessage& m, const PeerContext& peer) override {
    std::lock_guard lock(mu);
    // A message without a logger leaves the middle part empty, as in "info||srv".
    logs.push_back(m.level_text + "|" + m.logger.value_or("") + "|" + peer.server_name);
  }
  void on_tool_list_changed(const PeerContext& peer) override {
    std::lock_guard lock(mu);
    changed.push_back(peer.server_name);
  }
  // Takes v by reference so that the copy is made once the lock is held. Meant for this object's
  // own vectors; a caller that already holds mu would deadlock, since std::mutex is not recursive.
  std::vector<std::string> snapshot(const std::vector<std::string>& v) {
    std::lock_guard lock(mu);
    return v;
  }

  // Guards the three vectors below, which the callbacks append to while a test may be reading.
  std::mutex mu;
  std::vector<std::string> requests;
  std::vector<std::string> logs;
  std::vector<std::string> changed;
};

// The scripted server over stdio with `args` after the peers directory.
inline StdioCommand scripted_stdio(std::vector<std::string> args) {
  StdioCommand c;
  c.program = "node";
  // The script comes first because node runs its first argument; the rest reaches the script in
  // this order.
  c.args = {scripted_server(), test::peers_dir()};
  c.args.insert(c.args.end(), args.begin(), args.end());
  // Lets node, given without a directory, be looked up. An unset PATH is skipped, as a string
  // cannot be built from a null pointer.
  if (const char* path = std::getenv("PATH")) c.env.emplace_back("PATH", path);
  return c;
}

}  // namespace velmar::mcp::protocol::testing
