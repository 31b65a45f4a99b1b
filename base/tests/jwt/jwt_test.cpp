/*
 * Mints signed tokens, well-formed and faulty, and checks how the header decoder and the verifier
 * judge them, down to the exact error text. The helpers share one RSA key pair, a set of verify
 * options and a clock that starts at a fixed instant, so expiry does not depend on when the tests
 * run. Table rows change a token in a chosen way and name the mistake they would expose. Later
 * tests rebuild the public key from its JWK numbers and exchange tokens with the jose library in
 * both directions.
 */
#include "base/jwt/jwt.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/json.hpp>

#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/jws.hpp"
#include "base/time/clock.hpp"
#include "test/support/peers.hpp"
#include "test/support/program.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::base::jwt {
namespace {

namespace c = crypto;
using std::chrono::seconds;

// Generated on first use and kept until the program ends, since making a 2048-bit RSA key is slow.
// Tokens and public keys in these tests must come from this same pair to match.
const c::PrivateKey& signing_key() {
  static const c::PrivateKey k = c::PrivateKey::generate_rsa(2048);
  return k;
}
// Same type and size as the signing key, so a token signed with it differs in nothing but the key
// and must fail at the signature.
const c::PrivateKey& stranger_key() {
  static const c::PrivateKey k = c::PrivateKey::generate_rsa(2048);
  return k;
}

// Token parts use the URL-safe alphabet without padding; the decoder tests below show that other
// forms are refused.
std::string b64(std::string_view s) { return c::base64_encode(c::ByteView(s), c::Base64Variant::UrlSafeNoPad); }

// A compact token over the given JSON texts, signed as `scheme` says (the
// header may name anything: the cases below lie about the algorithm).
std::string mint(std::string_view header, std::string_view claims,
                 c::SignatureScheme scheme = c::SignatureScheme::RsaPkcs1Sha256,
                 const c::PrivateKey& key = signing_key()) {
  // The signature covers the encoded header and claims with the dot between them, not the JSON
  // texts, so a change to one encoded character breaks it.
  const std::string input = b64(header) + "." + b64(claims);
  return input + "." + c::base64_encode(key.sign(scheme, input), c::Base64Variant::UrlSafeNoPad);
}

// 2024-01-01T00:00:00Z, the manual clock's start.
constexpr std::int64_t kNow = 1704067200;

// The extra text is pasted in as raw JSON right after the exp value, so it has to be empty or
// begin with a comma, as in ,"nbf":5. The doubled braces are how fmt writes a single one. The
// expiry is 1704067200 + 600 = 1704067800.
std::string claims_with(std::string_view extra) {
  return fmt::format(R"({{"aud":"aud-1","iss":"https://issuer.test","exp":{}{}}})", kNow + 600, extra);
}

// The options keep a pointer to the clock, not a copy, so the clock passed in has to outlive them.
// With 60 seconds of leeway a token from claims_with is good until 660 seconds after the clock's
// start.
VerifyOptions options(const time::Clock& clock) {
  VerifyOptions o;
  o.algorithms = {Algorithm::Rs256};
  o.audience = "aud-1";
  o.issuer = "https://issuer.test";
  o.leeway = seconds(60);
  o.clock = &clock;
  return o;
}

// An empty text means that the token verified. Only JwtError is turned into text; another
// exception passes through and fails the test. Note the argument order: options before key, the
// reverse of verify.
std::string verify_error(const std::string& token, const VerifyOptions& o, const c::PublicKey& key) {
  try {
    verify(token, key, o);
  } catch (const JwtError& e) {
    return e.message();
  }
  return "";
}

TEST(JwtHeader, DecodeGivesAlgKidTypOrTheFixedError) {
  struct Case {
    const char* fault;  // what a broken decoder would get wrong
    std::string token;
    std::string error;  // "" when it decodes
    std::string alg;
    std::optional<std::string> kid;
  };
  // Everything after the header's own dot. The last part is no real signature, which does not
  // matter here: decode_header takes no key and the good rows decode with it.
  const std::string body = b64("{}") + ".sig";
  // Bad base64url, bad JSON, JSON that is not an object and a repeated member all share one text.
  // A repeated "alg" is refused outright, so that no two readers can settle on different
  // algorithms for the same token. "kid" and "typ" may be absent, but when present they must be
  // strings.
  const std::vector<Case> cases = {
      {"a good header read wrong", b64(R"({"alg":"RS256","kid":"k1","typ":"JWT"})") + "." + body, "", "RS256", "k1"},
      {"kid made up when absent", b64(R"({"alg":"RS384"})") + "." + body, "", "RS384", std::nullopt},
      {"empty token taken", "", "token is not three dot-separated parts", "", {}},
      {"two parts taken", b64(R"({"alg":"RS256"})") + ".e30", "token is not three dot-separated parts", "", {}},
      {"four parts taken", b64(R"({"alg":"RS256"})") + ".e30.sig.more", "token is not three dot-separated parts", "",
       {}},
      {"padding accepted", "eyJhbGciOiJSUzI1NiJ9=.e30.sig", "header is not base64url JSON", "", {}},
      {"standard alphabet accepted", "eyJ+bGciOiJSUzI1NiJ9.e30.sig", "header is not base64url JSON", "", {}},
      {"non-JSON header accepted", b64("not json") + ".e30.sig", "header is not base64url JSON", "", {}},
      {"array header accepted", b64(R"(["RS256"])") + ".e30.sig", "header is not base64url JSON", "", {}},
      {"repeated alg taken last", b64(R"({"alg":"none","alg":"RS256"})") + ".e30.sig",
       "header is not base64url JSON", "", {}},
      {"repeated kid taken last", b64(R"({"alg":"RS256","kid":"a","kid":"b"})") + ".e30.sig",
       "header is not base64url JSON", "", {}},
      {"missing alg accepted", b64(R"({"kid":"k"})") + ".e30.sig", "header has no alg", "", {}},
      {"numeric alg accepted", b64(R"({"alg":256})") + ".e30.sig", "header has no alg", "", {}},
      {"numeric kid accepted", b64(R"({"alg":"RS256","kid":7})") + ".e30.sig", "header member kid is not a string",
       "", {}},
      {"object typ accepted", b64(R"({"alg":"RS256","typ":{}})") + ".e30.sig", "header member typ is not a string",
       "", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    try {
      const Header h = decode_header(k.token);
      // Reached when decoding succeeded, so a row that expects an error fails here.
      EXPECT_EQ(k.error, "");
      EXPECT_EQ(h.alg, k.alg);
      EXPECT_EQ(h.kid, k.kid);
    } catch (const JwtError& e) {
      EXPECT_EQ(e.message(), k.error);
    }
  }
}

TEST(JwtVerify, EachCheckRefusesItsFaultWithItsText) {
  time::ManualClock clock;
  const c::PublicKey pub = signing_key().public_key();
  const std::string rs256 = R"({"alg":"RS256","kid":"k1"})";
  // Builds a token that would pass a verifier which lets the header choose HMAC and then uses its
  // key text as the secret. The expected error names the algorithm, so the allowed list decides
  // and not the signature.
  const auto hmac_token = [&](std::string_view header) {
    // The classic confusion: the public key's PEM used as an HMAC secret.
    const std::string input = b64(header) + "." + b64(claims_with(""));
    return input + "." + c::base64_encode(c::hmac_sha256(pub.to_pem(), input), c::Base64Variant::UrlSafeNoPad);
  };
  std::string tampered = mint(rs256, claims_with(""));
  // Flips the lowest bit of the third character of the claims part. The claims begin with {"a,
  // whose encoding has "J" in that place, and "J" becomes "K". That is still a valid base64url
  // character, so the part stays decodable and the signature is what catches the change.
  tampered[tampered.find('.') + 3] ^= 0x01;
  struct Case {
    const char* fault;
    std::string token;
    std::string error;  // "" when it verifies
  };
  // The expiry rows stand on the edge of the leeway. With the clock at 1704067200, an exp of
  // 1704067140 is exactly 60 seconds old and passes, while 1704067139 is refused. 1704067139.5 is
  // refused too; rounded up it would pass. The value 2^64 - 1 does not fit a signed integer and
  // must count as the far future instead of wrapping to a negative time. An exp given as text
  // counts as missing.
  const std::vector<Case> cases = {
      {"a good token refused", mint(rs256, claims_with("")), ""},
      {"the none algorithm accepted", b64(R"({"alg":"none"})") + "." + b64(claims_with("")) + ".",
       "algorithm none is not allowed"},
      {"the key used as an HMAC secret", hmac_token(R"({"alg":"HS256","kid":"k1"})"),
       "algorithm HS256 is not allowed"},
      {"an algorithm outside the allowed list accepted",
       mint(R"({"alg":"RS384"})", claims_with(""), c::SignatureScheme::RsaPkcs1Sha384),
       "algorithm RS384 is not allowed"},
      {"algorithm names compared without case", mint(R"({"alg":"rs256"})", claims_with("")),
       "algorithm rs256 is not allowed"},
      {"a changed claims part accepted", tampered, "signature does not verify"},
      {"another key's signature accepted", mint(rs256, claims_with(""), c::SignatureScheme::RsaPkcs1Sha256,
                                                stranger_key()),
       "signature does not verify"},
      {"the header's digest not used", mint(rs256, claims_with(""), c::SignatureScheme::RsaPkcs1Sha384),
       "signature does not verify"},
      {"a padded signature part accepted", mint(rs256, claims_with("")) + "=", "signature does not verify"},
      {"an empty signature accepted", b64(rs256) + "." + b64(claims_with("")) + ".", "signature does not verify"},
      {"claims that are a list accepted", mint(rs256, "[1]"), "claims are not a JSON object"},
      {"claims that are no JSON accepted", mint(rs256, "exp=1"), "claims are not a JSON object"},
      {"a repeated exp taken last",
       mint(rs256, fmt::format(R"({{"exp":1,"exp":{},"aud":"aud-1","iss":"https://issuer.test"}})", kNow + 600)),
       "claims are not a JSON object"},
      {"a token without exp accepted", mint(rs256, R"({"aud":"aud-1","iss":"https://issuer.test"})"),
       "missing required claim exp"},
      {"a textual exp read as a number",
       mint(rs256, fmt::format(R"({{"aud":"aud-1","iss":"https://issuer.test","exp":"{}"}})", kNow + 600)),
       "missing required claim exp"},
      {"the leeway not granted",
       mint(rs256, fmt::format(R"({{"aud":"aud-1","iss":"https://issuer.test","exp":{}}})", kNow - 60)), ""},
      {"a token past the leeway accepted",
       mint(rs256, fmt::format(R"({{"aud":"aud-1","iss":"https://issuer.test","exp":{}}})", kNow - 61)),
       "token expired"},
      {"a fractional exp rounded up into the leeway",
       mint(rs256, fmt::format(R"({{"aud":"aud-1","iss":"https://issuer.test","exp":{}.5}})", kNow - 61)),
       "token expired"},
      {"a huge exp wrapped into the past",
       mint(rs256, R"({"aud":"aud-1","iss":"https://issuer.test","exp":18446744073709551615})"), ""},
      {"a negative exp taken as the future",
       mint(rs256, R"({"aud":"aud-1","iss":"https://issuer.test","exp":-9223372036854775807})"), "token expired"},
      {"nbf read although it is not checked",
       mint(rs256, claims_with(fmt::format(R"(,"nbf":{})", kNow + 3600))), ""},
      {"an audience list not searched",
       mint(rs256, fmt::format(R"({{"aud":["x","aud-1"],"iss":"https://issuer.test","exp":{}}})", kNow + 600)), ""},
      {"another audience accepted",
       mint(rs256, fmt::format(R"({{"aud":"aud-2","iss":"https://issuer.test","exp":{}}})", kNow + 600)),
       "audience does not match"},
      {"a list without the audience accepted",
       mint(rs256, fmt::format(R"({{"aud":["aud-2"],"iss":"https://issuer.test","exp":{}}})", kNow + 600)),
       "audience does not match"},
      {"a missing audience accepted", mint(rs256, fmt::format(R"({{"iss":"https://issuer.test","exp":{}}})", kNow)),
       "audience does not match"},
      {"an audience prefix accepted",
       mint(rs256, fmt::format(R"({{"aud":"aud-12","iss":"https://issuer.test","exp":{}}})", kNow + 600)),
       "audience does not match"},
      {"another issuer accepted",
       mint(rs256, fmt::format(R"({{"aud":"aud-1","iss":"https://issuer.test/","exp":{}}})", kNow + 600)),
       "issuer does not match"},
      {"a missing issuer accepted", mint(rs256, fmt::format(R"({{"aud":"aud-1","exp":{}}})", kNow + 600)),
       "issuer does not match"},
  };
  // One set of options serves all rows: RS256 alone is allowed, so a correctly signed RS384 token
  // is refused for its algorithm.
  const VerifyOptions o = options(clock);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    const std::string err = verify_error(k.token, o, pub);
    // The texts are compared whole, so a row refused for the wrong reason fails as well.
    EXPECT_EQ(err, k.error);
    // No text quotes the token's signature.
    const std::string sig = k.token.substr(k.token.rfind('.') + 1);
    // Skips empty and very short signatures. An empty search text is found in every string, so the
    // rows that end in a dot would otherwise fail the check below.
    if (sig.size() > 8) {
      EXPECT_EQ(err.find(sig.substr(0, 8)), std::string::npos);
    }
  }
}

TEST(JwtVerify, GivesTheClaimsAndHonoursTheClockAndEveryAllowedAlgorithm) {
  time::ManualClock clock;
  VerifyOptions o = options(clock);
  // With two algorithms allowed, the header's alg has to select the digest: a verifier fixed on
  // one of them would refuse the other token.
  o.algorithms = {Algorithm::Rs256, Algorithm::Rs384};
  const c::PublicKey pub = signing_key().public_key();
  for (const auto& [name, scheme] : {std::pair{"RS256", c::SignatureScheme::RsaPkcs1Sha256},
                                     std::pair{"RS384", c::SignatureScheme::RsaPkcs1Sha384}}) {
    SCOPED_TRACE(name);
    const std::string token =
        mint(fmt::format(R"({{"alg":"{}"}})", name), claims_with(R"(,"email":"a@b.test")"), scheme);
    // Verify hands back the claims, including "email", which it has no rule for.
    const boost::json::object claims = verify(token, pub, o);
    EXPECT_EQ(claims.at("email").as_string(), "a@b.test");
    EXPECT_EQ(claims.at("exp").as_int64(), kNow + 600);
    // 660 s later the token has run out; 659 s later it has not.
    time::ManualClock later;
    // Both settings are taken from the first clock, which stays at the start. The second one is
    // therefore 661 seconds after the start and not 661 after the first setting.
    later.set_system(clock.now_system() + seconds(659));
    o.clock = &later;
    EXPECT_NO_THROW(verify(token, pub, o));
    later.set_system(clock.now_system() + seconds(661));
    // The expiry of 600 seconds and the leeway of 60 make 660, so one second beyond that is
    // refused.
    EXPECT_EQ(verify_error(token, o, pub), "token expired");
    // The later clock is destroyed at the end of this round. Without this line the options would
    // point at a dead object when the next round verifies its token.
    o.clock = &clock;
  }
}

// Gives a number of the key as big-endian bytes without leading zeros, which is the form that a
// JWK encodes.
c::Bytes bn_param(const c::PublicKey& k, const char* name) {
  // Starts as null so that OpenSSL allocates the number itself; this function then owns it and has
  // to free it.
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k.native(), name, &bn), 1);
  // Sized beforehand because BN_bn2bin writes exactly BN_num_bytes bytes and does not check the
  // room it is given.
  c::Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

TEST(JwtJwk, RsaKeyFromStrictComponents) {
  const c::PublicKey pub = signing_key().public_key();
  const std::string n = c::base64_encode(bn_param(pub, OSSL_PKEY_PARAM_RSA_N), c::Base64Variant::UrlSafeNoPad);
  const std::string e = c::base64_encode(bn_param(pub, OSSL_PKEY_PARAM_RSA_E), c::Base64Variant::UrlSafeNoPad);
  // Compares the PEM texts, so the key rebuilt from the two numbers must be the same key and not
  // just a usable one.
  EXPECT_EQ(rsa_key_from_jwk(n, e).to_pem(), pub.to_pem());
  // Pins the exponent's text, because the bad rows below use altered copies of it.
  EXPECT_EQ(e, "AQAB");

  struct Case {
    const char* fault;
    std::string n, e;
  };
  // Each row spoils one component and leaves the other good, so the refusal can be blamed on that
  // one. The modulus has 256 bytes, one more than a multiple of three, so its padded form ends in
  // two "=" signs and differs from the good one in nothing else.
  const std::vector<Case> bad = {
      {"a padded modulus accepted", c::base64_encode(bn_param(pub, OSSL_PKEY_PARAM_RSA_N), c::Base64Variant::UrlSafe),
       e},
      {"the standard alphabet accepted", n, "AQA+"},
      {"white space skipped", n, "AQ AB"},
      {"an empty exponent accepted", n, ""},
      {"an empty modulus accepted", "", e},
  };
  for (const Case& k : bad) {
    SCOPED_TRACE(k.fault);
    EXPECT_THROW(rsa_key_from_jwk(k.n, k.e), JwtError);
  }
}


// Tokens jose mints are verified here, and tokens minted here (the JWS
// writer's compact form) are verified by jose, for both algorithms.
TEST(JwtJose, TokensCrossBothWays) {
  VELMAR_REQUIRE_PEER(velmar::test::node_peers_available(), "node peers (jose) not installed");
  time::ManualClock clock;
  // Both sides get the same claims object; "sub" is an extra member that no check here looks at.
  const auto claims = [](std::string_view aud, std::int64_t exp) {
    return boost::json::object{{"aud", aud}, {"iss", "https://issuer.test"}, {"exp", exp}, {"sub", "s"}};
  };
  // The valid flag is the expected verdict in both directions: for jose's token checked here and
  // for the token minted here and checked by jose.
  struct Case {
    const char* fault;
    std::string alg;
    boost::json::object claims;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"an RS256 token refused", "RS256", claims("aud-1", kNow + 600), true},
      {"an RS384 token refused", "RS384", claims("aud-1", kNow + 600), true},
      {"another audience accepted", "RS256", claims("aud-2", kNow + 600), false},
      {"an expired token accepted", "RS384", claims("aud-1", kNow - 3600), false},
  };
  velmar::test::TempDir dir;
  // Both arrays are filled in case order, and the results are read back by the same index. Inside
  // this test the two names hide the mint and verify functions, so verification goes through
  // verify_error.
  boost::json::array mint, verify;
  for (const Case& c : cases) {
    mint.push_back(boost::json::object{{"alg", c.alg}, {"kid", "k1"}, {"claims", c.claims}});
    // The loop variable has the same name as the namespace alias. In front of "::" a variable is
    // ignored in name lookup, so c::SignatureScheme still means the crypto one while c.alg reads
    // the case.
    const auto scheme = c.alg == "RS384" ? c::SignatureScheme::RsaPkcs1Sha384 : c::SignatureScheme::RsaPkcs1Sha256;
    const std::string ours = c::jws_sign_compact(R"({"alg":")" + c.alg + R"(","typ":"JWT"})",
                                                 boost::json::serialize(c.claims), signing_key(), scheme);
    // The manual clock's instant is handed over as "now", so that an expiry 600 seconds ahead or
    // 3600 seconds past means the same on both sides.
    verify.push_back(boost::json::object{{"token", ours},
                                         {"algorithms", boost::json::array{"RS256", "RS384"}},
                                         {"audience", "aud-1"},
                                         {"issuer", "https://issuer.test"},
                                         {"now", kNow}});
  }
  // The private key goes along so that jose signs with the same pair whose public half is used
  // here. The file lies in the test's temporary directory.
  velmar::test::write_file(dir / "in.json",
                           boost::json::serialize(boost::json::object{{"private_pem", signing_key().to_pem()},
                                                                      {"public_pem", signing_key().public_key().to_pem()},
                                                                      {"mint", mint},
                                                                      {"verify", verify}}));
  const auto run = velmar::test::run_program(
      {"node", velmar::test::peers_dir() + "/jwt/jose_tokens.mjs", (dir / "in.json").string()},
      {"PATH=/usr/bin:/bin:/usr/local/bin"}, std::chrono::seconds(60));
  // Without a clean exit there is no output worth parsing, so the test stops and shows the
  // program's error text.
  ASSERT_EQ(run.status, 0) << run.err;
  const auto out = boost::json::parse(run.out).as_object();
  VerifyOptions o = options(clock);
  // Both algorithms are allowed, so the two refused cases fail on their audience or expiry and not
  // on their algorithm.
  o.algorithms = {Algorithm::Rs256, Algorithm::Rs384};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].fault);
    const std::string jose_token(out.at("minted").at(i).as_string());
    // Only the verdict is compared, not the reason, since the other library words its errors
    // differently.
    EXPECT_EQ(verify_error(jose_token, o, signing_key().public_key()).empty(), cases[i].valid) << "verified here";
    // The header is decoded for refused tokens too: reading the kid does not depend on the claims
    // being acceptable.
    EXPECT_EQ(decode_header(jose_token).kid, "k1");
    EXPECT_EQ(out.at("verdicts").at(i).at("ok").as_bool(), cases[i].valid) << "verified by jose";
  }
}

}  // namespace
}  // namespace velmar::base::jwt
