/*
 * Takes a compact token apart and accepts its claims only after a chain of checks, each of which
 * throws to stop the rest. The parts stay views into the caller's token until they are decoded,
 * and the signature is computed over the received bytes, not over JSON written again. Decoding
 * failures from the Base64 and JSON readers are caught close to where they arise and turned into
 * JwtError. One table ties each algorithm to its header name and signature scheme.
 */
#include "base/jwt/jwt.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include <boost/json/value.hpp>

#include "base/crypto/encoding.hpp"
#include "base/json/strict.hpp"

namespace velmar::base::jwt {
namespace {

namespace bj = boost::json;
using crypto::Base64Variant;

// These views borrow the token's characters, so the token must outlive them.
struct Parts {
  std::string_view header, claims, signature;
  std::string_view signing_input;  // header "." claims, as received
};

Parts split(std::string_view token) {
  const std::size_t first = token.find('.');
  // A missing first dot carries npos into `second`, so one test covers both. For "aa.bb.cc" the
  // dots are at 2 and 5, and signing_input is "aa.bb". Empty parts pass here and are left to the
  // decoders.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    throw JwtError("token is not three dot-separated parts");
  return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1),
               token.substr(0, second)};
}

// The decoded JSON of one Base64url part, or nullopt when it is not one.
std::optional<bj::value> decode_json_part(std::string_view part) {
  try {
    const crypto::Bytes bytes = crypto::base64_decode(part, Base64Variant::UrlSafeNoPad);
    // ParseError derives from Error, so bad Base64, bad JSON and a repeated member all end as
    // nullopt, and the caller picks the text.
    return json::parse_strict(crypto::ByteView(bytes).as_chars());
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> optional_member(const bj::object& header, std::string_view name) {
  const bj::value* v = header.if_contains(name);
  if (v == nullptr) return std::nullopt;
  // Only an absent member gives nullopt; a JSON null is present but no string, so it throws.
  if (!v->is_string()) throw JwtError(fmt::format("header member {} is not a string", name));
  return std::string(v->get_string());
}

Header read_header(std::string_view part) {
  const std::optional<bj::value> doc = decode_json_part(part);
  if (!doc || !doc->is_object()) throw JwtError("header is not base64url JSON");
  const bj::object& obj = doc->get_object();
  const bj::value* alg = obj.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) throw JwtError("header has no alg");
  Header h;
  h.alg = std::string(alg->get_string());
  h.kid = optional_member(obj, "kid");
  h.typ = optional_member(obj, "typ");
  return h;
}

struct AlgorithmRow {
  Algorithm alg;
  std::string_view name;
  crypto::SignatureScheme scheme;
};
// Both allowed_scheme and algorithm_name search this table, so a new Algorithm needs a row here:
// without one its tokens are refused and its name is empty.
constexpr std::array<AlgorithmRow, 2> kAlgorithms{{
    {Algorithm::Rs256, "RS256", crypto::SignatureScheme::RsaPkcs1Sha256},
    {Algorithm::Rs384, "RS384", crypto::SignatureScheme::RsaPkcs1Sha384},
}};

// The scheme of a header's alg when the caller allows it; nothing is computed
// for any other name.
crypto::SignatureScheme allowed_scheme(std::string_view alg, const std::vector<Algorithm>& allowed) {
  for (const AlgorithmRow& row : kAlgorithms) {
    if (row.name != alg) continue;
    // The name must match exactly, case included, and an empty `allowed` list refuses every token.
    for (Algorithm a : allowed)
      if (a == row.alg) return row.scheme;
  }
  throw JwtError(fmt::format("algorithm {} is not allowed", alg));
}

void check_signature(const Parts& parts, crypto::SignatureScheme scheme, const crypto::PublicKey& key) {
  bool ok = false;
  try {
    const crypto::Bytes sig = crypto::base64_decode(parts.signature, Base64Variant::UrlSafeNoPad);
    // A false result and a thrown Error lead to the same text below, so the caller cannot tell
    // which step failed.
    ok = key.verify(scheme, parts.signing_input, sig);
  } catch (const Error&) {
    ok = false;  // not Base64url, or a key of another type
  }
  if (!ok) throw JwtError("signature does not verify");
}

// Whether `exp` lies more than the leeway before `now` (whole seconds since
// the epoch), without overflow for any JSON number.
bool expired(const bj::value& exp, std::int64_t now, std::int64_t leeway) {
  // With now 1000 and leeway 30 this is 970: an exp of 970 still passes, 969 has expired.
  const std::int64_t earliest = now - leeway;
  if (exp.is_int64()) return exp.get_int64() < earliest;
  if (exp.is_uint64()) return false;  // beyond every int64 instant
  // This relies on parse_strict refusing numbers that read as NaN, for which the comparison would
  // be false and the token would count as unexpired.
  return exp.get_double() < static_cast<double>(earliest);
}

void check_claims(const bj::object& claims, const VerifyOptions& options) {
  const bj::value* exp = claims.if_contains("exp");
  if (exp == nullptr || !exp->is_number()) throw JwtError("missing required claim exp");
  // `options.clock` is dereferenced unchecked, so it must not be null.
  const auto since_epoch = options.clock->now_system().time_since_epoch();
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  if (expired(*exp, now, options.leeway.count())) throw JwtError("token expired");

  const bj::value* aud = claims.if_contains("aud");
  bool aud_ok = false;
  if (aud != nullptr && aud->is_string()) {
    aud_ok = aud->get_string() == options.audience;
  } else if (aud != nullptr && aud->is_array()) {
    // Elements that are not strings are skipped rather than refused; an empty list matches
    // nothing.
    for (const bj::value& a : aud->get_array())
      if (a.is_string() && a.get_string() == options.audience) aud_ok = true;
  }
  if (!aud_ok) throw JwtError("audience does not match");

  const bj::value* iss = claims.if_contains("iss");
  if (iss == nullptr || !iss->is_string() || iss->get_string() != options.issuer)
    throw JwtError("issuer does not match");
}

}  // namespace

// Nothing is verified here: alg, kid and typ are only what the token says of itself, good for
// choosing a key.
Header decode_header(std::string_view token) { return read_header(split(token).header); }

bj::object verify(std::string_view token, const crypto::PublicKey& key, const VerifyOptions& options) {
  const Parts parts = split(token);
  const Header header = read_header(parts.header);
  const crypto::SignatureScheme scheme = allowed_scheme(header.alg, options.algorithms);
  check_signature(parts, scheme, key);
  // Claims are decoded only once the signature holds, so unsigned content never reaches the claim
  // checks.
  std::optional<bj::value> claims = decode_json_part(parts.claims);
  if (!claims || !claims->is_object()) throw JwtError("claims are not a JSON object");
  check_claims(claims->get_object(), options);
  // `claims` is not const so that the object can be moved out instead of copied.
  return std::move(claims->get_object());
}

crypto::PublicKey rsa_key_from_jwk(std::string_view n, std::string_view e) {
  try {
    const crypto::Bytes modulus = crypto::base64_decode(n, Base64Variant::UrlSafeNoPad);
    const crypto::Bytes exponent = crypto::base64_decode(e, Base64Variant::UrlSafeNoPad);
    return crypto::PublicKey::rsa_from_components(modulus, exponent);
  } catch (const Error& err) {
    throw JwtError(err.one_line());
  }
}

std::string_view algorithm_name(Algorithm alg) noexcept {
  for (const AlgorithmRow& row : kAlgorithms)
    if (row.alg == alg) return row.name;
  // Reached only for a value without a table row; the view is then empty.
  return {};
}

}  // namespace velmar::base::jwt
