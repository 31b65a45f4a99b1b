/*
 * Tests case folding, white space, trimming and character classes on Unicode text, with bad UTF-8
 * among the inputs. Expected answers come from tables, except in two places: the ASCII range of
 * is_white_space is compared with ICU's own property, and trim_end is compared with a simple
 * forward scan over generated byte strings. That scan is built on is_white_space and
 * next_code_point, so a change in either moves the reference as well.
 */
#include "base/text/unicode.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "base/text/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace velmar::base::text {
namespace {

// The mapping works on whole strings, not letter by letter: a capital sigma depends on its place
// in the word, and one character may become two. The result can be longer than the input, as with
// U+0130, which takes two bytes and lowers to i plus U+0307, three bytes.
TEST(Unicode, LowerCaseUsesFullRootMappings) {
  struct Case {
    const char* fault;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ASCII not folded", "MultiBot-Mentions", "multibot-mentions"},
      {"non-ASCII letters left alone", "ÉCOLE ÄÖÜ", "école äöü"},
      {"only simple mapping used (dotted I is two code points)", "İ", "i\xCC\x87"},
      {"a Turkish locale used", "I", "i"},
      {"final sigma not handled", "ΟΔΟΣ", "οδος"},
      {"Cyrillic not folded", "ПРИВЕТ", "привет"},
      {"bad UTF-8 passed through raw", "A\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(to_lower(c.in), c.out);
  }
}

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  // The list mixes ASCII controls, U+0085, the no-break spaces, the line separator and the wide
  // U+3000, so a test for plain blanks alone would fail.
  for (char32_t cp : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', char32_t(0x85), char32_t(0xA0), char32_t(0x1680),
                      char32_t(0x2000), char32_t(0x2028), char32_t(0x202F), char32_t(0x3000)})
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  // Zero-width space and BOM are format characters, not white space.
  for (char32_t cp : {U'a', U'_', char32_t(0x200B), char32_t(0xFEFF)})
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  // ASCII is answered without the property lookup: it must agree with it on
  // all of it (the separators U+001C to U+001F are not white space).
  for (char32_t cp = 0; cp < 0x80; ++cp)
    EXPECT_EQ(is_white_space(cp), static_cast<bool>(u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE)))
        << std::hex << static_cast<unsigned>(cp);
}

// Trimming works on characters, not bytes: U+3000 takes three bytes and U+00A0 two, and each goes
// as a unit. Text made only of white space becomes empty, and inner blanks stay.
TEST(Unicode, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("\xE3\x80\x80 id \xC2\xA0\t"), "id");
  EXPECT_EQ(trim("  a b  "), "a b");
  EXPECT_EQ(trim(" \xE3\x80\x80 "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is kept
  // The one-sided forms leave the other end untouched.
  EXPECT_EQ(trim_start("  x  "), "x  ");
  EXPECT_EQ(trim_end("  x  "), "  x");
}

// The end is read backwards; the forward reading, character by character
// from the start, is the reference, over byte strings built from pieces that
// hold white space, letters and every kind of broken sequence.
TEST(Unicode, TrimEndAgreesWithTheForwardReading) {
  // Returns the text up to the last character that is not white space. For "a \t" end becomes 1
  // after the "a" and stays there, which leaves "a"; for blank text it stays 0.
  const auto forward = [](std::string_view text) {
    std::size_t pos = 0, end = 0;
    while (pos < text.size()) {
      // next_code_point moves pos past the character it reads, so pos is already the offset behind
      // that character when it is stored in end. The loop ends only because each call advances, on
      // broken bytes too.
      if (!is_white_space(next_code_point(text, pos))) end = pos;
    }
    return text.substr(0, end);
  };
  // Broken pieces matter most where they meet: "\xE3\x80" followed by "\x80" forms a complete
  // U+3000, and "\xC2" followed by "\x85" forms U+0085, whereas each piece alone is not white
  // space.
  const std::vector<std::string> pieces = {
      " ",        "\t",         "a",    "\xC2\x85" /* U+0085 */, "\xE3\x80\x80" /* U+3000 */,
      "\xC3\xA9", "\x80" /* lone continuation */, "\xE3\x80" /* truncated */, "\xF0\x9F\x98" /* truncated */,
      "\xF0\x9F\x98\x80", "\xFF",       "\xC2", "\x85" /* space's tail alone */, "\xED\xA0\x80" /* surrogate */,
  };
  // A fixed seed makes each run test the same strings, so a failure can be repeated.
  std::uint32_t seed = 12345;
  // The unsigned 32-bit product wraps around by definition, which is what keeps the sequence
  // going.
  const auto next = [&] { return seed = seed * 1664525U + 1013904223U; };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Gives zero to six pieces, so the empty string is tested too.
    const auto n = next() % 7;
    // The shift drops the low bits, which repeat with short periods in a generator of this kind.
    // Without it, the even number of pieces would tie the choice to a lowest bit that merely
    // alternates.
    for (std::uint32_t i = 0; i < n; ++i) text += pieces[(next() >> 8) % pieces.size()];
    // ASSERT stops at the first mismatch, so one fault does not print thousands of failures.
    ASSERT_EQ(trim_end(text), forward(text)) << "bytes: " << ::testing::PrintToString(text);
  }
  struct Case {
    const char* fault;
    std::string in, out;
  };
  // These cases name the traps of reading backwards. In "\xE3\x80\x80\x80" the first three bytes
  // are U+3000 and the fourth stands alone; since that stray byte comes last and is not white
  // space, nothing is trimmed.
  const std::vector<Case> cases = {
      {"a space's tail bytes taken for the space", "a\x85", "a\x85"},
      {"a space after a truncated sequence kept", "a\xE3\x80 ", "a\xE3\x80"},
      {"four continuation bytes read as one character", "\xE3\x80\x80\x80", "\xE3\x80\x80\x80"},
      {"trailing multi-byte spaces kept", "x\xE3\x80\x80\xC2\x85\xC2\xA0", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(trim_end(c.in), c.out);
  }
}

// A word character is a letter, any kind of mark, a decimal digit, connector punctuation or one of
// the two join controls. Other numbers, such as superscript two, are left out.
TEST(Unicode, WordCharacters) {
  struct Case {
    char32_t cp;
    bool word;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {U'a', true, "ASCII letter"},
      {U'Z', true, "ASCII capital"},
      {U'7', true, "digit"},
      {U'_', true, "underscore (Pc)"},
      {char32_t(0x203F), true, "undertie (Pc) beyond ASCII"},
      {char32_t(0x0301), true, "combining mark (Mn)"},
      {char32_t(0x0903), true, "spacing mark (Mc)"},
      {char32_t(0x0663), true, "Arabic-Indic digit (Nd)"},
      {char32_t(0x200C), true, "zero-width non-joiner (Join_Control)"},
      {char32_t(0x200D), true, "zero-width joiner (Join_Control)"},
      {char32_t(0x6F22), true, "CJK ideograph (Alphabetic)"},
      {char32_t(0x2160), true, "Roman numeral (Nl, Alphabetic)"},
      {U'.', false, "dot"},
      {U'-', false, "hyphen"},
      {U' ', false, "blank"},
      {U'$', false, "dollar"},
      {char32_t(0x00B2), false, "superscript two (No, not Nd)"},
      {char32_t(0x1F600), false, "emoji"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_word_char(c.cp), c.word) << c.fault;
}

// Differs from is_word_char in both directions: superscript two counts here but not there, while
// the underscore, U+0301 and the joiners count there but not here.
TEST(Unicode, AlphanumericIsAlphabeticOrAnyNumber) {
  struct Case {
    char32_t cp;
    bool alnum;
    const char* fault;
  };
  // The two marks show the rule: U+0903 is Alphabetic and counts, U+0301 is not and doesn't.
  const std::vector<Case> cases = {
      {U'a', true, "ASCII letter left out"},
      {U'Q', true, "ASCII capital left out"},
      {U'0', true, "ASCII digit left out"},
      {char32_t(0x00E9), true, "Latin letter beyond ASCII left out"},
      {char32_t(0x6F22), true, "CJK ideograph (Lo) left out"},
      {char32_t(0x0663), true, "Arabic-Indic digit (Nd) left out"},
      {char32_t(0x2160), true, "Roman numeral (Nl) left out"},
      {char32_t(0x00B2), true, "superscript two (No) left out, as u_isalnum does"},
      {char32_t(0x00BD), true, "vulgar fraction (No) left out"},
      {char32_t(0x0903), true, "Alphabetic spacing mark (Mc) left out"},
      {U'_', false, "connector punctuation counted, as is_word_char does"},
      {char32_t(0x0301), false, "a combining mark that is not Alphabetic counted"},
      {char32_t(0x200D), false, "zero-width joiner (Join_Control) counted"},
      {U',', false, "punctuation counted"},
      {U' ', false, "blank counted"},
      {char32_t(0x3000), false, "ideographic space counted"},
      {char32_t(0x1F600), false, "emoji counted"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_alphanumeric(c.cp), c.alnum) << c.fault;
}

// Lengths must match as well, so neither a prefix nor a trailing blank is accepted. Full
// lower-casing would turn the Kelvin sign into k, which is why this comparison must not go through
// to_lower.
TEST(Unicode, AsciiCaseInsensitiveEquality) {
  EXPECT_TRUE(ascii_iequals("FaLsE", "false"));
  EXPECT_FALSE(ascii_iequals("false ", "false"));
  EXPECT_FALSE(ascii_iequals("fals", "false"));
  // Only ASCII folds: the Kelvin sign is not "k".
  EXPECT_FALSE(ascii_iequals("\xE2\x84\xAA", "k"));
}

}  // namespace
}  // namespace velmar::base::text
