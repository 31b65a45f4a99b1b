/*
 * Answers where the source tree lies and which outside programs a test can use, asking the
 * environment, the shell and the file system afresh at each call, so no answer is cached.
 */
#include "test/support/peers.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace velmar::test {

std::string source_dir() {
  const char* env = std::getenv("VELMAR_SOURCE_DIR");
  // An empty variable counts as unset and gives way to the compiled-in default.
  return env && *env ? env : VELMAR_SOURCE_DIR_DEFAULT;
}

std::string peers_dir() { return source_dir() + "/test/peers"; }

bool node_available() { return std::system("command -v node >/dev/null 2>&1") == 0; }

bool node_peers_available() { return node_available() && std::filesystem::exists(peers_dir() + "/node_modules"); }

bool example_packages_available() {
  return node_available() && std::filesystem::exists(source_dir() + "/examples/node_modules");
}

bool chromium_available() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace velmar::test
