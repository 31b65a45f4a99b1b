// The `velmar agentcore-bridge` program itself, when the build has made it:
// its standard output carries only ACP lines, and it ends as the entry says.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "test/support/temp_dir.hpp"
#include "test/support/peers.hpp"

namespace velmar::core::bridge {
namespace {

namespace fs = std::filesystem;

// build/core/velmar_core_bridge_tests -> build/src/velmar
std::string program() {
  std::error_code ec;
  // /proc/self/exe names the running test binary, and two parent steps lead from it to the build
  // directory. An empty result stands for both an unreadable link and a missing program.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path p = self.parent_path().parent_path() / "src" / "velmar";
  return fs::exists(p) ? p.string() : std::string();
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program to its end. Input comes from a file, so the bridge meets end of input after the
// last line and stops without anyone closing a pipe.
Outcome run_program(const std::string& input) {
  velmar::test::TempDir dir;
  velmar::test::write_file(dir / "in", input);
  // A bare environment: no AWS keys, no metadata service, a home without ~/.aws.
  const std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + dir.path().string() +
                          "' AWS_EC2_METADATA_DISABLED=true VELMAR_LOG=velmar=debug '" + program() +
                          "' agentcore-bridge --runtime-arn arn:aws:bedrock-agentcore:us-west-2:1:runtime/r --region us-west-2 < '" +
                          (dir / "in").string() + "' > '" + (dir / "out").string() + "' 2> '" + (dir / "err").string() + "'";
  Outcome o;
  const int rc = std::system(cmd.c_str());
  // -1 stands for a command that did not exit normally, so it can match neither the 0 nor the 1
  // the tests expect.
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  o.out = velmar::test::read_file(dir / "out");
  o.err = velmar::test::read_file(dir / "err");
  return o;
}

TEST(BridgeProgram, StandardOutputIsTheAcpStream) {
  // Checked first because run_program() would otherwise put an empty name in the command.
  VELMAR_REQUIRE_PEER(!program().empty(), "the velmar program is not built");
  const Outcome o = run_program(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"session/load\",\"params\":{\"sessionId\":\"x\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"session/new\",\"params\":{}}\n");
  EXPECT_EQ(o.status, 0) << o.err;
  // The whole output is compared, so a single stray line would fail it. The third request fails
  // for lack of credentials, yet the exit status above is 0: a failed session/new is a reply, not
  // the end of the program.
  EXPECT_EQ(o.out,
            R"({"id":1,"jsonrpc":"2.0","result":{"agentCapabilities":{"loadSession":false},"agentInfo":{"name":"agentcore-shell-bridge","version":"0.2.0"},"protocolVersion":1}})"
            "\n"
            R"({"error":{"code":-32000,"message":"session/load is not supported by the AgentCore bridge"},"id":2,"jsonrpc":"2.0"})"
            "\n"
            R"({"error":{"code":-32000,"message":"shell init failed: No AWS credentials found"},"id":3,"jsonrpc":"2.0"})"
            "\n");
  // The debug log went to standard error, not between the ACP lines.
  EXPECT_NE(o.err.find("dispatching sub-command"), std::string::npos) << o.err;
}

TEST(BridgeProgram, InputThatIsNotUtf8EndsWithAnError) {
  VELMAR_REQUIRE_PEER(!program().empty(), "the velmar program is not built");
  const Outcome o = run_program("{\"id\":1,\"method\":\"x\xFF\"}\n");
  EXPECT_EQ(o.status, 1);
  // The bad line gets no reply although it carries an id; the error goes to standard error and
  // shows in the exit status.
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("Error: standard input is not valid UTF-8"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace velmar::core::bridge
