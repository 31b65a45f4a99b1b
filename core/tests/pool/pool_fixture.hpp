// A pool over real fake agents (Node) in a temporary home directory, with
// shortened limits, the agents' dump file and captured log lines.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/time/sleep.hpp"
#include "core/src/acp/redact.hpp"
#include "core/src/acp/session_credentials.hpp"
#include "core/src/acp/pool.hpp"
#include "test/support/eventually.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::acp::pooltest {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using ::velmar::test::eventually;
using namespace std::chrono_literals;

// Fatal checks inside coroutine bodies (gtest's ASSERT_* use a plain return).
#define CO_ASSERT_TRUE(cond)                   \
  if (!(cond)) {                               \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                 \
  }

// Gives the pool tests a temporary directory, a runtime and pools whose agents are Node processes.
// write_script() decides how agents started later behave, make_pool() builds a pool from
// settings(), and the agents report to a single dump file that starts(), pids() and received()
// read back. The log lines are captured from SetUp until logs() or TearDown ends it. TearDown
// first lets go of the pools, then waits for their agents and ends the capture last.
inline bool have_node() { return ::system("node --version > /dev/null 2>&1") == 0; }

// Signal 0 delivers nothing and only asks whether the process is there. A zombie still counts, so
// false means that the agent has ended and has also been reaped.
inline bool process_exists(int pid) { return ::kill(pid, 0) == 0; }
// Exists and is no zombie waiting to be reaped.
inline bool process_running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // one. Searching from the end handles "12 (a) b) S 1": two characters after the last parenthesis
  // comes "S".
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(have_node(), "node is not installed");
    base::log::set_capture(&lines_);
    write_script(json::object{});
  }
  void TearDown() override {
    pools_.clear();
    wait_for_stopping_agents();
    // The log holds a pointer to lines_, so it has to be cleared before the fixture is destroyed.
    base::log::set_capture(nullptr);
  }

  // The script every agent started from now on reads.
  void write_script(json::object script) {
    // Set here for every script, so agents with different scripts still report to the same file.
    script["dump"] = dump_path().string();
    test::write_file(dir / "script.json", json::serialize(script));
  }
  std::filesystem::path dump_path() const { return dir / "dump.jsonl"; }
  std::filesystem::path home() const { return dir / "home"; }
  std::filesystem::path state_dir() const { return home() / ".velmar"; }
  std::filesystem::path work() const { return dir / "work"; }

  std::vector<json::object> dump() const {
    std::vector<json::object> out;
    std::ifstream in(dump_path());
    // The file is read anew on each call, which lets a test poll with eventually(). Before the
    // first agent writes, the result is empty.
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line).as_object());
    return out;
  }
  // Every agent start, in order.
  std::vector<json::object> starts() const {
    std::vector<json::object> out;
    for (auto& d : dump())
      if (d.contains("start")) out.push_back(d);
    return out;
  }
  std::vector<int> pids() const {
    std::vector<int> out;
    for (auto& s : starts()) out.push_back(static_cast<int>(s.at("pid").as_int64()));
    return out;
  }
  // Requests (parsed lines) the agents received, optionally only `method`.
  std::vector<json::object> received(std::string_view method = {}) const {
    std::vector<json::object> out;
    for (auto& d : dump()) {
      if (!d.contains("line")) continue;
      auto v = json::parse(d.at("line").as_string());
      auto& o = v.as_object();
      if (!method.empty() && (!o.contains("method") || o.at("method").as_string() != method)) continue;
      // Adds the process id of the agent that got the request, so a test can tell a restored
      // session's agent from the earlier one.
      o["_pid"] = d.at("pid");
      out.push_back(o);
    }
    return out;
  }

  config::AgentConfig agent_config() const {
    config::AgentConfig a;
    a.command = "node";
    a.args = {test::source_dir() + "/core/tests/pool/peers/pool_agent.mjs", (dir / "script.json").string()};
    a.working_dir = work().string();
    a.env = {{"POOL_TEST", "1"}};
    return a;
  }

  PoolSettings settings() const {
    PoolSettings s;
    s.agent = agent_config();
    // The free_permits numbers in the tests count down from this 10 unless a test sets its own
    // limit.
    s.max_sessions = 10;
    s.state_dir = state_dir();
    s.timeouts.backoff = {};
    s.timeouts.relay_guard = 120'000ms;
    s.timeouts.stop_grace = 30'000ms;
    s.timeouts.force_kill_delay = 300ms;
    s.timeouts.cancel_write = 1000ms;
    s.timeouts.stdin_write = 1000ms;
    s.timeouts.steering_ack = 1000ms;
    s.timeouts.shutdown_wait = 500ms;
    // Long enough for node to start on a loaded machine.
    s.timeouts.connection.request = 8000ms;
    s.timeouts.connection.session_request = 8000ms;
    s.timeouts.connection.write = 2000ms;
    s.timeouts.connection.stop_grace = 300ms;
    s.timeouts.connection.kill_wait = 1000ms;
    return s;
  }

  std::shared_ptr<SessionPool> make_pool(PoolSettings s) {
    auto p = std::make_shared<SessionPool>(rt.executor(), std::move(s));
    // The fixture shares ownership, so a pool outlives the coroutine that made it and goes in
    // TearDown.
    pools_.push_back(p);
    return p;
  }
  std::shared_ptr<SessionPool> make_pool() { return make_pool(settings()); }

  template <class F>
  void run(F&& body) {
    // A coroutine lambda keeps its captures in the lambda object, not in the frame. The body stays
    // alive here until block_on returns, so the captures remain valid across suspensions.
    rt.block_on(body());
  }

  // Stops capturing and returns what was logged.
  std::vector<std::string> logs() {
    // The capture ends for the rest of the test, so call this once everything of interest has been
    // logged.
    base::log::set_capture(nullptr);
    return lines_;
  }
  static bool has_line(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }


  // A plain wait such as eventually() inside a coroutine holds its thread, so a second worker is
  // there to run the pool meanwhile.
  base::async::Runtime rt{2};
  test::TempDir dir;
  std::vector<std::string> lines_;
  std::vector<std::shared_ptr<SessionPool>> pools_;
};

// These three stand for "nothing requested". At namespace scope they outlive the coroutines they
// are passed to.
inline const std::optional<std::string> no_dir;
inline const std::vector<json::value> no_servers;
inline const std::optional<json::value> no_meta;

}  // namespace velmar::core::acp::pooltest
