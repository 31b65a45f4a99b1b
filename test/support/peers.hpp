#pragma once

#include <string>

namespace velmar::test {

// The repository root (VELMAR_SOURCE_DIR, set by CTest, else the build's source dir).
std::string source_dir();
// test/peers, where `npm ci` installed the Node peers.
std::string peers_dir();
// True when node is on PATH.
bool node_available();
// True when node and the peers' node_modules are present.
bool node_peers_available();
// True when node and the example client's package (examples/node_modules) are present.
bool example_packages_available();
// True when Debian's chromium is on PATH (the browser of the page tests).
bool chromium_available();
// True when CI=true: a missing peer is then a failure, never a skip.
bool under_ci();

}  // namespace velmar::test

// Skips the test when a peer (node, the npm peers, a built program) is missing,
// except under CI, where the same absence fails it: a suite that skipped its
// interop tests must not report itself green.
#define VELMAR_REQUIRE_PEER(available, what)                                   \
  do {                                                                         \
    if (!(available)) {                                                        \
      if (::velmar::test::under_ci()) {                                        \
        FAIL() << (what) << " (required when CI=true)";                        \
      } else {                                                                 \
        GTEST_SKIP() << (what);                                                \
      }                                                                        \
    }                                                                          \
  } while (0)
