#pragma once

#include <string>

namespace velmar::test {

// The repository root (VELMAR_SOURCE_DIR, set by CTest, else the build's source dir).
std::string source_dir();
// test/peers, where `npm ci` installed the Node peers.
std::string peers_dir();
// True when node and the peers' node_modules are present.
bool node_peers_available();

}  // namespace velmar::test
