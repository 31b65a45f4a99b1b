// Helpers shared by the configuration tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/src/config/loader.hpp"

namespace velmar::core::config::testing {

// Sets (or unsets) one environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
