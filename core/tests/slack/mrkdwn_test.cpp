#include "core/src/slack/mrkdwn.hpp"

#include <gtest/gtest.h>

namespace velmar::core::slack {
namespace {

TEST(Mrkdwn, Placeholder) { EXPECT_EQ(markdown_to_mrkdwn("a"), "a"); }

}  // namespace
}  // namespace velmar::core::slack
