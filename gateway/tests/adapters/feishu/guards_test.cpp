/*
 * Checks the signature test, event decryption, duplicate detection and rate limiting. Signatures
 * and decryption are compared with the fake service, so the expected results come from a second
 * implementation instead of the code under test. The caches and the limiter run on a ManualClock
 * that is moved with advance(), so windows of minutes pass without waiting and boundaries can be
 * hit to the millisecond. The clock is declared before the objects that use it, and so outlives
 * them. Purging is observed through size() and through which keys are still known.
 */
#include "gateway/src/adapters/feishu/guards.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>

#include "base/crypto/cipher.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "gateway/tests/adapters/feishu/feishu_fixture.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using namespace std::chrono_literals;

// Tests in this suite need the running fake; the plain TEST suites in this file do without it.
class FeishuGuards : public FeishuFixture {};

TEST_F(FeishuGuards, SignaturesAgreeWithNodeCryptoOverTheRawBody) {
  const std::string body = R"({"b":1,  "a":"\u00e9"})";
  const auto sig = std::string(fake()
                                   .call("/__sign", boost::json::object{{"timestamp", "1700000000"},
                                                                        {"nonce", "n0nce"},
                                                                        {"key", "ek"},
                                                                        {"body", body}})
                                   .at("signature")
                                   .as_string());
  EXPECT_TRUE(verify_signature("1700000000", "n0nce", "ek", body, sig));
  std::string upper = sig;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* fault;
    std::string ts, nonce, key, body, sig;
  };
  // A refused row departs from the accepted call above in one respect. The first swaps timestamp
  // and nonce, the third has the same JSON value in other bytes, and the fifth keeps just the
  // first 63 characters of the signature.
  const std::vector<Case> refused = {
      {"the parts joined in another order", "n0nce", "1700000000", "ek", body, sig},
      {"the key left out", "1700000000", "n0nce", "", body, sig},
      {"a re-serialised body accepted", "1700000000", "n0nce", "ek", R"({"b":1,"a":"é"})", sig},
      {"upper-case hex accepted", "1700000000", "n0nce", "ek", body, upper},
      {"a prefix of the signature accepted", "1700000000", "n0nce", "ek", body, sig.substr(0, 63)},
      {"an empty signature accepted", "1700000000", "n0nce", "ek", body, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.fault);
    EXPECT_FALSE(verify_signature(c.ts, c.nonce, c.key, c.body, c.sig));
  }
}

// The mismatches lie in the last character, in the length and in the first character, so a
// comparison that stops at the shorter string or skips either end is noticed.
TEST(FeishuConstantTimeEq, ComparesWholeStrings) {
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_TRUE(constant_time_eq("abc", "abc"));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  EXPECT_FALSE(constant_time_eq("abc", "ab"));
  EXPECT_FALSE(constant_time_eq("xbc", "abc"));
}

// The fake encrypts, then both decrypt_event and the SDK decrypt the same text. If only ours
// failed, the fault would lie in decrypt_event; if the SDK failed too, in the fixture.
TEST_F(FeishuGuards, DecryptionMatchesTheSdkOnEveryFixture) {
  const std::vector<std::pair<std::string, std::string>> fixtures = {
      {"ek", R"({"schema":"2.0","header":{"event_id":"e1"}})"},
      {"k\u00e9y with space", "\u4f60\u597d, \U0001F600"},
      {"k", std::string(16, 'x')},  // a whole block of padding
      {"k", ""},
      {"k", std::string(1000, 'y')},
  };
  for (const auto& [key, plain] : fixtures) {
    SCOPED_TRACE(plain.substr(0, 20));
    const auto enc = encrypt(key, plain);
    auto mine = decrypt_event(key, enc);
    // The streamed part is evaluated only when the assertion fails. That matters here, since
    // std::get<DecryptError> would throw while the variant holds the plaintext.
    ASSERT_TRUE(std::holds_alternative<std::string>(mine)) << std::get<DecryptError>(mine).text;
    EXPECT_EQ(std::get<std::string>(mine), plain);
    const auto sdk = fake().call("/__decrypt", boost::json::object{{"key", key}, {"encrypt", enc}});
    ASSERT_TRUE(sdk.as_object().contains("plain")) << boost::json::serialize(sdk);
    EXPECT_EQ(std::string(sdk.at("plain").as_string()), plain);
  }
}

// Encrypts raw bytes as the platform does, for plaintexts Node would not make.
std::string encrypt_bytes(std::string_view key, std::string_view plain) {
  // The AES key is the SHA-256 of the key string, so a key of any length gives 32 bytes. The
  // 16-byte IV goes in front of the ciphertext before base64, where the decrypting side expects
  // it; its value is fixed to keep the input repeatable.
  const auto k = base::crypto::sha256(key);
  const std::string iv(16, '\x07');
  auto c = base::crypto::aes_cbc_encrypt(k, iv, plain);
  std::string all = iv + std::string(c.begin(), c.end());
  return base::crypto::base64_encode(all);
}

TEST(FeishuDecrypt, EachFailureHasItsText) {
  const auto k = base::crypto::sha256(std::string_view("k"));
  const std::string iv(16, '\x01');
  // A block whose padding is wrong once decrypted: encrypt with no padding.
  auto bad_pad = base::crypto::aes_cbc_encrypt(k, iv, std::string(16, '\x00'), base::crypto::CbcPadding::None);
  struct Case {
    const char* fault;
    std::string input;
    std::string prefix;
  };
  // The lengths pick the stage that fails. 18 bytes encode to 24 base64 characters, and cutting
  // them to 22 leaves an incomplete group. 15 bytes are one short of an IV, 16 are an IV with
  // nothing behind it, and 20 leave 4 bytes of a 16-byte block. The UTF-8 row decrypts properly
  // and fails only afterwards. The last row asks just for an error, as a wrong key may be noticed
  // at more than one stage.
  const std::vector<Case> cases = {
      {"missing padding accepted", base::crypto::base64_encode(std::string(18, 'a')).substr(0, 22), "base64 decode failed: "},
      {"URL-safe alphabet accepted", "-_-_", "base64 decode failed: "},
      {"15 bytes decrypted", base::crypto::base64_encode(std::string(15, 'a')), "encrypted data too short"},
      {"an IV without ciphertext accepted", base::crypto::base64_encode(std::string(16, 'a')), "aes decrypt failed: "},
      {"a partial block accepted", base::crypto::base64_encode(std::string(20, 'a')), "aes decrypt failed: "},
      {"bad padding accepted", base::crypto::base64_encode(iv + std::string(bad_pad.begin(), bad_pad.end())),
       "aes decrypt failed: "},
      {"invalid UTF-8 returned", encrypt_bytes("k", "ok\xff"), "decrypted data not utf8: "},
      {"the wrong key's garbage returned", encrypt_bytes("other", std::string(40, 'z')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto r = decrypt_event("k", c.input);
    ASSERT_TRUE(std::holds_alternative<DecryptError>(r));
    const auto& text = std::get<DecryptError>(r).text;
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    // This message carries no detail, so it is compared whole; prefixes that end in a colon leave
    // the library's wording open.
    if (c.prefix == "encrypted data too short") {
      EXPECT_EQ(text, c.prefix);
    }
  }
}

// Age is counted in whole seconds from when the key was stored, and a hit does not restart it. The
// hits at 299 s and 299.999 s therefore do not keep the key alive at 300 s. That call stores it
// afresh, so it is a duplicate again 299 s later.
TEST(FeishuDedupe, WholeSecondWindowWithoutRenewal) {
  base::time::ManualClock clock;
  DedupeCache d(300, clock);
  EXPECT_FALSE(d.is_duplicate("e"));
  clock.advance(299s);
  EXPECT_TRUE(d.is_duplicate("e")) << "second 299 is still within the time-to-live";
  clock.advance(999ms);
  EXPECT_TRUE(d.is_duplicate("e")) << "299.999 s counts as 299 whole seconds";
  clock.advance(1ms);
  EXPECT_FALSE(d.is_duplicate("e")) << "at second 300 the key is new again";
  clock.advance(299s);
  EXPECT_TRUE(d.is_duplicate("e")) << "its instant was renewed at second 300";

  DedupeCache zero(0, clock);
  EXPECT_FALSE(zero.is_duplicate("x"));
  EXPECT_FALSE(zero.is_duplicate("x")) << "with TTL 0 nothing is a duplicate";
}

TEST(FeishuDedupe, PurgeAtTheThresholdDropsExactlyTheExpiredKeys) {
  base::time::ManualClock clock;
  // The third argument is the size at which an insertion first purges, kept small here so that
  // four keys reach it.
  DedupeCache d(10, clock, 4);
  d.is_duplicate("old1");
  d.is_duplicate("old2");
  clock.advance(5s);
  d.is_duplicate("young1");
  EXPECT_EQ(d.size(), 3u) << "below the mark nothing is purged";
  clock.advance(6s);  // old ones 11 s, young1 6 s
  // The cache holds 3 keys when this call comes, one below the mark, so the two expired keys are
  // still kept and the size becomes 4.
  d.is_duplicate("young2");
  EXPECT_EQ(d.size(), 4u);
  // 4 keys are stored, the two that are 11 s old are dropped and the new one added: 4 - 2 + 1 = 3.
  d.is_duplicate("new");  // at the mark: the two old keys go
  EXPECT_EQ(d.size(), 3u);
  // The surviving keys are asked before old1, because asking for an unknown key stores it.
  EXPECT_TRUE(d.is_duplicate("young1"));
  EXPECT_TRUE(d.is_duplicate("young2"));
  EXPECT_FALSE(d.is_duplicate("old1")) << "a purged key is new";
}

// "a" is stored at 0 s and again at 10 s. At 15 s its first instant is 15 s old but its current
// one only 5 s. A purge that went by the first would drop a live key and let a repeat through.
TEST(FeishuDedupe, ARenewedKeyIsNotPurgedByItsOldInstant) {
  base::time::ManualClock clock;
  DedupeCache d(10, clock, 2);
  d.is_duplicate("a");
  clock.advance(10s);
  d.is_duplicate("a");  // expired: stored again now
  d.is_duplicate("b");
  clock.advance(5s);
  d.is_duplicate("c");  // at the mark; nothing is 10 s old
  EXPECT_EQ(d.size(), 3u);
  EXPECT_TRUE(d.is_duplicate("a"));
}

// check() returns true when the call is refused. The window is fixed, not sliding: it starts with
// a client's first call and ends 60 s later, whatever came in between.
TEST(FeishuRateLimiter, FixedWindowOf120) {
  base::time::ManualClock clock;
  RateLimiter r(clock);
  for (int i = 0; i < 120; ++i) ASSERT_FALSE(r.check("c")) << i;
  EXPECT_TRUE(r.check("c")) << "the 121st is refused";
  EXPECT_TRUE(r.check("c")) << "and the 122nd";
  EXPECT_FALSE(r.check("other")) << "clients are counted apart";
  clock.advance(59s);
  EXPECT_TRUE(r.check("c")) << "still the same window";
  clock.advance(1s);
  EXPECT_FALSE(r.check("c")) << "60 s after the window began a new one starts";
  // The call just above already counted as the first of the new window, so 119 more fill it to 120
  // and the next is refused.
  for (int i = 0; i < 119; ++i) ASSERT_FALSE(r.check("c")) << i;
  EXPECT_TRUE(r.check("c")) << "the new window started at count 1";
}

TEST(FeishuRateLimiter, PurgeAboveTheMarkDropsOnlyExpiredWindows) {
  base::time::ManualClock clock;
  RateLimiter r(clock);
  // Distinct names give 4096 separate windows, exactly at the mark. Purging needs more than that,
  // so the next client is simply added.
  for (std::size_t i = 0; i < RateLimiter::kPurgeAbove; ++i) r.check("old" + std::to_string(i));
  clock.advance(30s);
  r.check("young");  // 4097 clients now
  EXPECT_EQ(r.size(), RateLimiter::kPurgeAbove + 1);
  clock.advance(30s);
  r.check("another");  // above the mark: the 4096 old windows (60 s) go
  EXPECT_EQ(r.size(), 2u);
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu
