// Verifying JSON Web Tokens in the compact form (RFC 7519 over RFC 7515):
// the header is read first, to choose a key; the signature is then checked
// with the scheme the header names, only when the caller allows it, and the
// claims are checked for expiry, audience and issuer. Only RSA PKCS#1 v1.5
// algorithms exist here, so no key can ever be used as an HMAC secret and
// "none" is refused like any other name not allowed. Header and claims are
// read with the strict JSON reader: a member given twice refuses the token.
//
// Every failure throws JwtError with one of the fixed texts below; the texts
// never quote the token, its signature or a key.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/crypto/signature.hpp"
#include "base/error/error.hpp"
#include "base/time/clock.hpp"

namespace velmar::base::jwt {

class JwtError : public Error {
 public:
  using Error::Error;
};

enum class Algorithm {
  Rs256,  // "RS256": RSASSA-PKCS1-v1_5 with SHA-256
  Rs384,  // "RS384": RSASSA-PKCS1-v1_5 with SHA-384
};

struct Header {
  std::string alg;
  std::optional<std::string> kid;
  std::optional<std::string> typ;
};

// The first of the token's three dot-separated parts, URL-safe unpadded
// Base64 of a JSON object. Errors: "token is not three dot-separated parts",
// "header is not base64url JSON" (also for a header that is no object or
// holds a member twice), "header has no alg" (absent or not a string),
// "header member kid is not a string", "header member typ is not a string".
Header decode_header(std::string_view token);

struct VerifyOptions {
  std::vector<Algorithm> algorithms;  // the header's alg must be one of these
  std::string audience;               // "aud": this string, or a list holding it
  std::string issuer;                 // "iss": exactly this string
  std::chrono::seconds leeway{0};     // "exp" may lie this much in the past
  const time::Clock* clock = &time::real_clock();  // wall clock, whole seconds
};

// Checks, in this order, each failure ending the check: the header as in
// decode_header; the algorithm ("algorithm {alg} is not allowed"); the
// signature over the first two parts ("signature does not verify", also for
// a signature part that is not URL-safe unpadded Base64 or a key that does
// not fit the scheme); the claims ("claims are not a JSON object"); "exp",
// required and a number ("missing required claim exp"), expired when it lies
// more than the leeway before the current whole second ("token expired");
// "aud" ("audience does not match"); "iss" ("issuer does not match"). "nbf"
// is not read. Gives the claims object.
boost::json::object verify(std::string_view token, const crypto::PublicKey& key, const VerifyOptions& options);

// An RSA public key from a JWK's "n" and "e", each URL-safe unpadded Base64
// of a big-endian unsigned integer (strict: padding, white space or a stray
// bit is an error). Throws JwtError with the decoder's or the key's text.
crypto::PublicKey rsa_key_from_jwk(std::string_view n, std::string_view e);

// "RS256" or "RS384".
std::string_view algorithm_name(Algorithm alg) noexcept;

}  // namespace velmar::base::jwt
