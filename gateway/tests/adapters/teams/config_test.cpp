#include "gateway/src/adapters/teams/config.hpp"

#include <gtest/gtest.h>

namespace velmar::gateway::adapters::teams {
namespace {
TEST(TeamsConfigPlaceholder, Builds) { SUCCEED(); }
}  // namespace
}  // namespace velmar::gateway::adapters::teams
