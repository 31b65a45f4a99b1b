/*
 * Tests UTF-8 checking, decoding, encoding, lossy repair and cutting at a byte limit. The checking
 * functions must agree with one another: is_valid_utf8 gives the verdict, utf8_error describes the
 * first bad sequence, and check_utf8 throws an Error with that same text. Decoding never fails but
 * puts U+FFFD in place of a bad sequence, and append_utf8 does the same for values that can't be
 * encoded.
 */
#include "base/text/utf8.hpp"

#include <gtest/gtest.h>

#include "base/error/error.hpp"

namespace velmar::base::text {
namespace {

struct Utf8Case {
  const char* fault;  // what a wrong answer would mean
  std::string bytes;
  std::optional<std::string> described;  // nullopt: valid
};

TEST(Utf8, DescribesFirstBadSequence) {
  // The reported length covers the bytes that could still have begun a character: in "\xE2\x82("
  // the first two fit and the third doesn't, so it is 2. An overlong form or a surrogate already
  // fails at its second byte, so it is 1. Input that simply ends too early is called incomplete
  // instead and has no length.
  const std::vector<Utf8Case> cases = {
      {"plain ASCII rejected", "hello", std::nullopt},
      {"multi-byte text rejected", "h\xC3\xA9llo \xE3\x80\x80 \xF0\x9F\x98\x80", std::nullopt},
      {"empty input rejected", "", std::nullopt},
      {"highest code point rejected", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"lone continuation byte accepted", "\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"index not counted in bytes", "ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"overlong two-byte form accepted", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three-byte form accepted", "\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate accepted", "x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"above U+10FFFF accepted", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad third byte length wrong", "\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"bad fourth byte length wrong", "\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"truncated end reported as invalid", "ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"truncated four-byte end reported as invalid", "\xF0\x9F", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto err = utf8_error(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.described.has_value());
    if (!c.described) {
      EXPECT_FALSE(err.has_value());
      EXPECT_NO_THROW(check_utf8(c.bytes));
      continue;
    }
    // The check below reads through err, so the test must stop here if it is empty.
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->describe(), *c.described);
    try {
      check_utf8(c.bytes);
      // Reached only when check_utf8 returns normally; without this line a missing exception would
      // pass unnoticed.
      ADD_FAILURE() << "no error thrown";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), *c.described);
    }
  }
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  // One code point for each encoded length from one to four bytes, plus U+10FFFF, the highest
  // there is.
  const std::u32string cps = {U'a', U'\u00E9', U'\u3000', U'\U0001F600', U'\U0010FFFF'};
  std::string encoded;
  for (char32_t cp : cps) append_utf8(encoded, cp);
  EXPECT_EQ(encoded, "a\xC3\xA9\xE3\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  std::u32string decoded;
  // The loop has no step of its own: next_code_point takes pos by reference and moves it on.
  for (std::size_t pos = 0; pos < encoded.size();) decoded.push_back(next_code_point(encoded, pos));
  EXPECT_EQ(decoded, cps);
}

TEST(Utf8, BadSequencesDecodeAsReplacementAndAlwaysAdvance) {
  // The literal is split before "a" and "b" because both are hex digits and would be taken into
  // the escape. The two bytes E2 82 count as one bad sequence, so seven bytes decode to five code
  // points.
  const std::string bad = "\xFF" "a\xE2\x82" "b\xE2\x82";
  std::u32string decoded;
  for (std::size_t pos = 0; pos < bad.size();) decoded.push_back(next_code_point(bad, pos));
  EXPECT_EQ(decoded, (std::u32string{0xFFFD, U'a', 0xFFFD, U'b', 0xFFFD}));

  std::string out;
  // A surrogate and a value above U+10FFFF have no UTF-8 form; each is written as the three bytes
  // of U+FFFD.
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, LossyFormReplacesOnlyBadSequences) {
  // Catches: valid text changed, a bad sequence dropped instead of marked,
  // a truncated last character kept as bytes.
  EXPECT_EQ(utf8_lossy("plain \xC3\xA9"), "plain \xC3\xA9");
  // FF and FE can't belong to one sequence, so each gets its own mark, while the truncated E2 82
  // at the end gets a single one.
  EXPECT_EQ(utf8_lossy("bad\xFF\xFE" "ok\xE2\x82"), "bad\xEF\xBF\xBD\xEF\xBF\xBDok\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmar::base::text

namespace velmar::base::text {
namespace {

// The limit counts bytes, and the cut moves back to the start of a character it would split: "a"
// plus the euro sign has four bytes, so a limit of 2 leaves "a" and a limit of 4 leaves
// everything.
TEST(Utf8, PrefixCutsAtTheLastCharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
    const char* fault;
  };
  const std::string euro = "\xE2\x82\xAC";          // three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";     // four bytes
  // If the first character doesn't fit, the result is empty. In the last row no lead byte is found
  // near the cut, so it stays at 5 and keeps three stray bytes; only valid input gives a valid
  // prefix.
  const std::vector<Case> cases = {
      {"abc", 5, "abc", "a short text cut"},
      {"abcdef", 3, "abc", "an ASCII cut moved"},
      {"a" + euro, 2, "a", "a cut inside a three-byte character kept half of it"},
      {"a" + euro, 4, "a" + euro, "a cut right after a character moved back"},
      {"ab" + emoji, 5, "ab", "a cut inside a four-byte character kept part of it"},
      {emoji, 3, "", "a cut inside the first character kept bytes"},
      {"ab\x80\x80\x80\x80", 5, "ab\x80\x80\x80", "bytes that are not UTF-8 made the cut run away"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.want) << c.fault;
}

}  // namespace
}  // namespace velmar::base::text
