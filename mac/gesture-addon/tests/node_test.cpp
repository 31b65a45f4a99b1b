// Runs each node:test file of this folder in Node with the two built modules'
// paths, which only this program sets. In the sanitizer build the modules are
// instrumented and Node is not: the sanitizer runtime is preloaded into it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/peers.hpp"
#include "test/support/program.hpp"
#include "test/support/timing.hpp"

namespace velmar::mac::gesture_addon {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> node_environment() {
  std::vector<std::string> env = test::sanitizer_environment();
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.push_back("GESTURE_ADDON_MODULE=" GESTURE_ADDON_MODULE);
  env.push_back("GESTURE_ADDON_SCRIPTED_MODULE=" GESTURE_ADDON_SCRIPTED_MODULE);
#ifdef GESTURE_ADDON_ASAN_RUNTIME
  env.push_back("LD_PRELOAD=" GESTURE_ADDON_ASAN_RUNTIME);
#endif
  return env;
}

class NodeTests : public ::testing::TestWithParam<const char*> {};

TEST_P(NodeTests, Pass) {
  VELMAR_REQUIRE_PEER(test::node_available(), "node not installed");
  const std::string file = std::string(GESTURE_ADDON_TESTS_DIR) + "/" + GetParam() + ".test.mjs";
  const test::ProgramRun run = test::run_program({"node", "--test", file}, node_environment(), 100s);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Files, NodeTests, ::testing::Values("exports", "gestures", "teardown"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace velmar::mac::gesture_addon
