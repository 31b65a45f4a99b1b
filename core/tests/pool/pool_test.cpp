#include "core/src/acp/pool.hpp"

#include <gtest/gtest.h>

namespace velmar::core::acp {
namespace {

TEST(PoolRules, HungThresholdSaturates) {
  EXPECT_EQ(hung_threshold_secs(1800, 120), 1920u);
  EXPECT_EQ(hung_threshold_secs(UINT64_MAX - 5, 120), UINT64_MAX);
}

}  // namespace
}  // namespace velmar::core::acp
