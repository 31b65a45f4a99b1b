// What only some configurations use is opened when first used: a broker
// serving the bundled example has none of it mapped, so its start does not
// pay for mapping and relocating those libraries and their dependencies.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "src/tests/running_program.hpp"
#include "test/support/peers.hpp"

namespace velmar::app {
namespace {

std::string maps_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StartupLibraries, TheBundledExampleServesWithoutTheLibrariesOnlySomeConfigurationsUse) {
  testing::RunningProgram velmar;
  velmar.start(test::source_dir() + "/examples/unified.toml", {{"VELMAR_ACP_ENABLED", "1"}, {"PWD", test::source_dir()}});
  ASSERT_TRUE(velmar.healthy()) << velmar.log();
  const std::string maps = maps_of(velmar.pid());
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << "the program's mappings were not read:\n" << maps;
  struct Case {
    const char* library;
    const char* fault;
  };
  const Case cases[] = {
      {"libcurl.so", "libcurl linked to the program, or an HTTP client opened it before its first request"},
      {"libarchive.so", "libarchive linked to the program, or opened before a layer is unpacked"},
      {"libvips.so", "libvips linked to the program, or opened before the first image"},
  };
  for (const auto& c : cases) EXPECT_EQ(maps.find(c.library), std::string::npos) << c.fault;
}

}  // namespace
}  // namespace velmar::app
