// Helpers shared by the AWS tests: running a Node script of test/peers/aws on
// an input, and reading the committed data files.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::base::aws::testing {

inline std::string data_file(const std::string& name) {
  return velmar::test::read_file(velmar::test::source_dir() + "/base/tests/aws/data/" + name);
}

// Runs `node test/peers/aws/<script>` with `input` on standard input and
// returns its standard output; an empty string when it failed.
inline std::string run_node(const std::string& script, const std::string& input) {
  velmar::test::TempDir dir;
  auto in = dir / "input.json";
  velmar::test::write_file(in, input);
  std::string cmd = "cd '" + velmar::test::peers_dir() + "' && node aws/" + script + " < '" + in.string() + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0 ? out : std::string{};
}

}  // namespace velmar::base::aws::testing
