// The compact JWS writer: its three parts, and its signature against Node's
// own RS256 signer over the same bytes.
#include "base/crypto/jws.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "test/support/peers.hpp"
#include "test/support/program.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::base::crypto {
namespace {

using namespace std::chrono_literals;

const PrivateKey& jws_key() {
  static const PrivateKey k = PrivateKey::generate_rsa(2048);
  return k;
}

std::vector<std::string> parts_of(const std::string& jws) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = jws.find('.', start);
    parts.push_back(jws.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Header and payload come back byte for byte from URL-safe unpadded
// Base64, and the signature covers exactly the first two parts.
TEST(Jws, CompactFormCarriesTheTextsAndASignatureOverThem) {
  const struct {
    const char* header;
    const char* payload;
    const char* fault;
  } cases[] = {
      {R"({"typ":"JWT","alg":"RS256"})", R"({"exp":1700003600,"iat":1700000000,"iss":"c","sub":"s"})",
       "the caller's key order rewritten"},
      // 0xFB 0xFF encode to "+/" in standard Base64 and need padding.
      {"{\"alg\":\"RS256\"}", "\xFB\xFF", "the standard alphabet or padding used"},
      {"{}", "", "an empty payload refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string jws = jws_sign_compact(c.header, c.payload, jws_key());
    const auto parts = parts_of(jws);
    ASSERT_EQ(parts.size(), 3u) << jws;
    EXPECT_EQ(jws.find_first_of("+/="), std::string::npos) << jws;
    EXPECT_EQ(text_of(base64_decode(parts[0], Base64Variant::UrlSafeNoPad)), c.header);
    EXPECT_EQ(text_of(base64_decode(parts[1], Base64Variant::UrlSafeNoPad)), c.payload);
    EXPECT_EQ(parts[0] + "." + parts[1], jws_signing_input(c.header, c.payload));
    const Bytes sig = base64_decode(parts[2], Base64Variant::UrlSafeNoPad);
    EXPECT_TRUE(jws_key().public_key().verify(SignatureScheme::RsaPkcs1Sha256, parts[0] + "." + parts[1], sig));
    EXPECT_FALSE(jws_key().public_key().verify(SignatureScheme::RsaPkcs1Sha256, parts[0] + "." + parts[0], sig));
  }
}

// RSASSA-PKCS1-v1_5 is deterministic: Node's signer over the same signing
// input with the same key gives the same signature, byte for byte.
TEST(Jws, SignatureIsNodesRs256OverTheSigningInput) {
  VELMAR_REQUIRE_PEER(test::node_available(), "node not installed");
  test::TempDir dir;
  const std::string header = R"({"typ":"JWT","alg":"RS256"})";
  const std::string payload = R"({"exp":3600,"iat":0,"iss":"client","sub":"bot@example"})";
  test::write_file(dir / "input", jws_signing_input(header, payload));
  test::write_file(dir / "key.pem", jws_key().to_pem());
  const auto run = test::run_program({"node", test::source_dir() + "/base/tests/crypto/peers/rs256_oracle.mjs",
                                      (dir / "input").string(), (dir / "key.pem").string()},
                                     {std::string("PATH=") + std::getenv("PATH")}, 60s);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(parts_of(jws_sign_compact(header, payload, jws_key()))[2], run.out);
}

TEST(Jws, ASchemeThatDoesNotFitTheKeyIsRefused) {
  const auto ec = PrivateKey::generate_ec_p256();
  EXPECT_THROW((void)jws_sign_compact("{}", "{}", ec, SignatureScheme::RsaPkcs1Sha256), Error);
}

}  // namespace
}  // namespace velmar::base::crypto
