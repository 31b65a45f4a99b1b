#include "test/support/peers.hpp"

#include <cstdlib>
#include <filesystem>

namespace velmar::test {

std::string source_dir() {
  const char* env = std::getenv("VELMAR_SOURCE_DIR");
  return env && *env ? env : VELMAR_SOURCE_DIR_DEFAULT;
}

std::string peers_dir() { return source_dir() + "/test/peers"; }

bool node_peers_available() {
  return std::system("command -v node >/dev/null 2>&1") == 0 &&
         std::filesystem::exists(peers_dir() + "/node_modules");
}

}  // namespace velmar::test
