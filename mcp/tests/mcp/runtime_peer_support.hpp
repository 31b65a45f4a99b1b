// The runtime's tests against real servers: a manager over mcp.json text,
// the scripted server's declaration, and the record of what it received.
#pragma once

#include <cstdlib>

#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/async/signals.hpp"
#include "mcp/src/mcp/runtime.hpp"
#include "mcp/src/mcp/runtime_state.hpp"
#include "mcp/tests/mcp/mcp_test_support.hpp"
#include "mcp/tests/support/peer_process.hpp"
#include "test/support/eventually.hpp"

namespace velmar::mcp::mcp::testing {

// The broker environment the tests hand the runtime: enough to find node.
inline EnvMap test_environment() {
  EnvMap env;
  // A variable that is unset here stays out of the map instead of being passed on as an empty
  // string.
  for (const char* name : {"PATH", "HOME"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

// A JSON array of strings.
inline std::string json_strings(const std::vector<std::string>& items) {
  // Going through the serializer escapes quotes and backslashes, so paths can be spliced into JSON
  // text.
  boost::json::array a;
  for (const auto& i : items) a.emplace_back(i);
  return boost::json::serialize(a);
}

// The declaration of the scripted server over stdio, recording into `record`.
inline std::string scripted_stdio(const std::filesystem::path& record, const std::string& modes,
                                  const std::string& extra_fields = "") {
  std::vector<std::string> args{scripted_server(), test::peers_dir(), "--record", record.string()};
  if (!modes.empty()) {
    args.push_back("--modes");
    args.push_back(modes);
  }
  // `extra_fields` is pasted in as it is after the args array, so it must be empty or begin with a
  // comma, such as ,"ping_interval_secs":30.
  return R"({"type":"stdio","command":"node","args":)" + json_strings(args) + extra_fields + "}";
}

// The messages (or HTTP requests, or authorization-server requests) a record holds.
inline std::vector<boost::json::object> record_of(const std::filesystem::path& record, const char* kind) {
  // `kind` is the key that marks an entry: "message", "http" or "as". Entries are copied in file
  // order, so callers may take the last one as the latest.
  std::vector<boost::json::object> out;
  for (auto& r : ::velmar::mcp::testing::read_record(record))
    if (r.as_object().contains(kind)) out.push_back(r.as_object());
  return out;
}
inline int count_method(const std::filesystem::path& record, std::string_view method) {
  int n = 0;
  for (auto& m : record_of(record, "message")) {
    const auto& msg = m.at("message").as_object();
    // Answers carry no method and add 0; the comparison's bool adds 1 for each match.
    n += msg.contains("method") && msg.at("method").is_string() && msg.at("method").get_string() == method;
  }
  return n;
}

// Derived fixtures change options() and tests call make() with their configuration; the helpers
// below dereference manager_, so they need make() first.
class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
    // A write to the pipe of a server that has ended then fails with an error instead of killing
    // the test process.
    base::async::ignore_sigpipe();
  }
  void TearDown() override {
    if (manager_) rt_.block_on(manager_->shutdown());
  }
  virtual RuntimeOptions options() {
    RuntimeOptions o;
    o.executor = rt_.executor();
    o.env_source = test_environment;
    return o;
  }
  McpRuntimeManager& make(const std::string& json) {
    // Assigning does not shut down the manager held before, so a test that loops must await
    // shutdown() itself first.
    manager_ = McpRuntimeManager::from_config(McpConfig::parse(json), home_.path(), options());
    return *manager_;
  }
  // Returns "" when the connect succeeds; exceptions other than base::Error pass through and fail
  // the test.
  std::string connect_error(const std::string& name) {
    try {
      rt_.block_on(manager_->connect(name));
    } catch (const base::Error& e) {
      return e.message();
    }
    return "";
  }
  std::string status(const std::string& name) {
    // The text alone, or "text: error" if the row has an error; "?" stands for a name without a
    // row.
    for (auto& row : rt_.block_on(manager_->snapshot()))
      if (row.name == name) return std::string(row.status.text()) + (row.status.error.empty() ? "" : ": " + row.status.error);
    return "?";
  }
  boost::json::value call(const std::string& server, const std::string& tool, boost::json::object args = {}) {
    // The server must be connected already, as arc_peer throws otherwise. No call guard is taken
    // here.
    auto peer = rt_.block_on(manager_->arc_peer(server));
    boost::json::value params = boost::json::object{{"name", tool}, {"arguments", args}};
    return rt_.block_on(peer->request("tools/call", std::move(params), std::chrono::seconds(20)));
  }
  static std::string text_of(const boost::json::value& result) {
    return std::string(result.at("content").at(0).at("text").as_string());
  }

  // The order of these members matters: record_ is built from home_, and manager_, declared last,
  // is destroyed while its runtime and home still exist.
  base::async::Runtime rt_{2};
  test::TempDir home_;
  std::filesystem::path record_ = home_.path() / "record.jsonl";
  std::optional<McpRuntimeManager> manager_;
};

}  // namespace velmar::mcp::mcp::testing
