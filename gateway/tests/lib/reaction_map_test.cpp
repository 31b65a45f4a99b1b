#include <gtest/gtest.h>

#include "gateway/src/lib/registration.hpp"

namespace velmar::gateway::lib {
namespace {

TEST(ReactionMap, AFullStateForgetsTheKeyLeastRecentlyWritten) {
  ReactionMap m;
  for (std::size_t i = 0; i < ReactionMap::kMaxKeys; ++i) m.write("c:" + std::to_string(i)).push_back("👀");
  EXPECT_EQ(m.entries.size(), ReactionMap::kMaxKeys);
  // Writing an old key again makes it the newest.
  m.write("c:0").assign({"🔥"});
  m.write("c:new").push_back("👍");
  EXPECT_EQ(m.entries.size(), ReactionMap::kMaxKeys) << "the state grew past its bound";
  EXPECT_TRUE(m.entries.count("c:0")) << "a key written again was taken for the oldest";
  EXPECT_FALSE(m.entries.count("c:1")) << "not the least recently written key removed";
  EXPECT_EQ(m.entries.at("c:0"), std::vector<std::string>{"🔥"});
  // Writing a key already present never removes another.
  m.write("c:2");
  EXPECT_EQ(m.entries.size(), ReactionMap::kMaxKeys);
  EXPECT_TRUE(m.entries.count("c:3"));
  // The next new key removes the next oldest, c:3 (c:2 was just written).
  m.write("c:newer");
  EXPECT_TRUE(m.entries.count("c:2"));
  EXPECT_FALSE(m.entries.count("c:3"));
}

}  // namespace
}  // namespace velmar::gateway::lib
