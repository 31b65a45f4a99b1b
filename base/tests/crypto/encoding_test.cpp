/*
 * Fixes the exact output of the Base64, Base32 and hex codecs and the malformed text that the
 * decoders must refuse with Error. For Base64 the variant chooses alphabet and padding, and a
 * separate argument decides whether leftover bits in the last character may be set. Tables of bad
 * input carry a text naming the fault, which is printed when a case fails.
 */
#include "base/crypto/encoding.hpp"

#include <array>

#include <gtest/gtest.h>

#include "base/error/error.hpp"

namespace velmar::base::crypto {
namespace {

using V = Base64Variant;

TEST(Base64, Rfc4648VectorsInEveryVariant) {
  struct Case {
    const char *plain, *padded;
  };
  const std::vector<Case> cases = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},   {"foo", "Zm9v"},
                                   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    std::string unpadded = c.padded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    // None of these vectors contains + or /, so both alphabets must give the same text and only
    // the padding differs.
    for (V v : {V::Standard, V::UrlSafe}) {
      EXPECT_EQ(base64_encode(c.plain, v), c.padded);
      EXPECT_EQ(to_string(base64_decode(c.padded, v)), c.plain);
    }
    for (V v : {V::StandardNoPad, V::UrlSafeNoPad}) {
      EXPECT_EQ(base64_encode(c.plain, v), unpadded);
      EXPECT_EQ(to_string(base64_decode(unpadded, v)), c.plain);
    }
  }
  // The two alphabets differ in the last two characters only.
  const Bytes edge = {0xfb, 0xff, 0xbf};
  // The three bytes split into the six-bit values 62, 63, 62, 63, so both special characters
  // appear twice.
  EXPECT_EQ(base64_encode(edge, V::Standard), "+/+/");
  EXPECT_EQ(base64_encode(edge, V::UrlSafe), "-_-_");
  EXPECT_EQ(base64_decode("-_-_", V::UrlSafeNoPad), edge);
}

TEST(Base64, StrictDecodingRejects) {
  struct Case {
    const char* text;
    V variant;
    const char* fault;
  };
  // In "Zh==" the last character is 33, binary 100001; only its top two bits are data and the
  // other four must be zero, as in "Zg==". In "Zm9=" two bits are left over. "Zm9vY" ends in a
  // single character, whose six bits cannot fill a byte.
  const std::vector<Case> cases = {
      {"Zg", V::Standard, "missing padding accepted"},
      {"Zg=", V::Standard, "short padding accepted"},
      {"Zg===", V::Standard, "extra padding accepted"},
      {"Z===", V::Standard, "three padding characters accepted"},
      {"Zg=a", V::Standard, "data after padding accepted"},
      {"=Zg=", V::Standard, "leading padding accepted"},
      {"Zg==", V::StandardNoPad, "padding accepted by an unpadded variant"},
      {"Zm9v\n", V::Standard, "white space skipped"},
      {"Zm 9v", V::StandardNoPad, "blank skipped"},
      {"Zm9v!A==", V::Standard, "bad character accepted"},
      {"-_8=", V::Standard, "URL-safe characters accepted by the standard alphabet"},
      {"+/8=", V::UrlSafe, "standard characters accepted by the URL-safe alphabet"},
      {"Zh==", V::Standard, "non-zero trailing bits accepted (non-canonical)"},
      {"Zm9=", V::Standard, "non-zero trailing bits accepted (non-canonical)"},
      {"Zm9vY", V::StandardNoPad, "impossible length accepted"},
  };
  for (const auto& c : cases) EXPECT_THROW(base64_decode(c.text, c.variant), Error) << c.fault;
  // The index counts from zero: "Zm9v" takes 0 to 3, so the "!" is at 4. That this text is refused
  // at all is checked by the table above.
  try {
    base64_decode("Zm9v!A==");
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "invalid base64: bad character at index 4");
  }
}

// The lenient mode drops the unused bits of the last character and refuses
// everything else the strict mode refuses.
TEST(Base64, LenientDecodingDropsOnlyTheUnusedBits) {
  struct Case {
    const char* text;
    const char* plain;
    const char* fault;
  };
  // "Zh" is 011001 100001: the first eight bits, 01100110, are "f", and the remaining 0001 is
  // dropped.
  const std::vector<Case> accepted = {
      {"Zh==", "f", "set bits of a one-byte tail refused, or kept in the byte"},
      {"Zm9=", "fo", "set bits of a two-byte tail refused, or kept in the byte"},
      {"Zg==", "f", "a canonical tail read differently"},
      {"Zm9v", "foo", "a full quantum read differently"},
  };
  for (const auto& c : accepted) {
    EXPECT_EQ(to_string(base64_decode(c.text, V::Standard, Base64Bits::Lenient)), c.plain) << c.fault;
    // The string_view is needed because == on two char pointers compares addresses. Only these two
    // texts have unused bits set; the others are canonical and decode in strict mode too.
    if (std::string_view(c.text) == "Zh==" || std::string_view(c.text) == "Zm9=") {
      EXPECT_THROW(base64_decode(c.text, V::Standard), Error) << "the strict default became lenient";
    }
  }
  // "Zh=" and "Zh===" combine set leftover bits with wrong padding: forgiving the first must not
  // forgive the second.
  const std::vector<const char*> refused = {"Zh=", "Zm9v!A==", "Zh===", "Z===", "Zm 9v"};
  for (const char* text : refused) {
    EXPECT_THROW(base64_decode(text, V::Standard, Base64Bits::Lenient), Error) << "lenient mode accepted " << text;
  }
}

TEST(Base32, Rfc4648VectorsWithoutPadding) {
  // RFC 4648 section 10, with the "=" fill removed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"f", "MY"},          {"fo", "MZXQ"},         {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, want] : cases) {
    EXPECT_EQ(base32_encode(ByteView(plain.data(), plain.size())), want) << plain;
  }
  // 16 bytes leave 3 bits: 26 characters, the last holding 3 data bits and
  // two zero bits, so only every fourth letter of the alphabet can end it.
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xFF);
  // 128 bits are 25 groups of five and 3 bits over. Those become 11100, which is 28, the digit 4.
  EXPECT_EQ(base32_encode(ones), "77777777777777777777777774");
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(base32_encode(zeros), std::string(26, 'A'));
}

TEST(Hex, RoundTripAndRejections) {
  const Bytes all = [] {
    Bytes b;
    // The counter is an int because a one-byte counter would wrap after 255 and the loop would
    // never end.
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  const std::string text = hex_encode(all);
  // Each byte takes two digits, so small values keep their leading zero, and the letters are lower
  // case.
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(hex_decode(text), all);
  // Decoding accepts both cases, although encoding writes only lower case.
  EXPECT_EQ(hex_decode("DEADbeef"), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_THROW(hex_decode("abc"), Error);   // odd length
  EXPECT_THROW(hex_decode("zz"), Error);    // not hex
  // The length is even here, so it is the "x" itself that is refused.
  EXPECT_THROW(hex_decode("0x12"), Error);  // no prefixes
}

}  // namespace
}  // namespace velmar::base::crypto
