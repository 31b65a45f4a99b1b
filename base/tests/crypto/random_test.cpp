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

TEST(Random, ParseUuidTakesTheFourFormsAndNothingElse) {
  constexpr std::array<std::uint8_t, 16> want{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                              0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  const char* accepted[] = {
      "123e4567-e89b-12d3-a456-426614174000",           // hyphenated
      "123E4567-E89B-12D3-A456-426614174000",           // upper case digits
      "123e4567e89b12d3a456426614174000",               // plain
      "{123e4567-e89b-12d3-a456-426614174000}",         // braced
      "urn:uuid:123e4567-e89b-12d3-A456-426614174000",  // URN, mixed case digits
  };
  for (const char* text : accepted) {
    const auto got = parse_uuid(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  const char* refused[] = {
      "",
      "123e4567-e89b-12d3-a456-42661417400",             // one digit short
      "123e4567-e89b-12d3-a456-4266141740000",           // one digit long
      "123e4567-e89b-12d3-a456-42661417400g",            // not hex
      "123e4567e-89b-12d3-a456-426614174000",            // hyphen moved
      " 123e4567-e89b-12d3-a456-426614174000",           // leading blank
      "123e4567-e89b-12d3-a456-426614174000 ",           // trailing blank
      "{123e4567e89b12d3a456426614174000}",              // braces around the plain form
      "urn:uuid:123e4567e89b12d3a456426614174000",       // prefix before the plain form
      "URN:UUID:123e4567-e89b-12d3-a456-426614174000",   // prefix not lower case
      "{123e4567-e89b-12d3-a456-426614174000",           // one brace
      "(123e4567-e89b-12d3-a456-426614174000)",          // other brackets
      "urn:uuid:{123e4567-e89b-12d3-a456-426614174000}", // prefix and braces
      "123e4567-e89b-12d3-a456+426614174000",            // other separator
      "123e4567--e89b-12d3-a456-42661417400",            // doubled hyphen, same length
  };
  for (const char* text : refused) EXPECT_FALSE(parse_uuid(text).has_value()) << text;
  const std::string made = uuid_v4();
  EXPECT_TRUE(parse_uuid(made).has_value()) << made;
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
