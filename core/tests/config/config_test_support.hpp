// Helpers shared by the configuration tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/src/config/loader.hpp"
#include "test/support/env.hpp"

namespace velmar::core::config::testing {

using ::velmar::test::ScopedEnv;

inline Config parse(const std::string& doc) { return parse_config_str(doc, "config.toml"); }

// The error text of a document that must fail to load.
inline std::string parse_error(const std::string& doc) {
  try {
    parse_config_str(doc, "config.toml");
  } catch (const ConfigError& e) {
    return e.message();
  }
  ADD_FAILURE() << "document loaded:\n" << doc;
  return {};
}

}  // namespace velmar::core::config::testing
