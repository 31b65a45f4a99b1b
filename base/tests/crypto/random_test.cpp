#include "base/crypto/random.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace velmar::base::crypto {
namespace {

TEST(Random, BytesDifferAndFillExactly) {
  const Bytes a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);  // 2^-256 chance of a false failure
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_hex(8).size(), 16u);
}

TEST(Random, UuidV4Format) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));  // a prefix is not equal
  EXPECT_FALSE(constant_time_equal("", "x"));
}

}  // namespace
}  // namespace velmar::base::crypto
