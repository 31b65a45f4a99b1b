/*
 * Builds compact JWS text by encoding both parts, joining them with a dot and appending the
 * encoded signature of that joined text.
 */
#include "base/crypto/jws.hpp"

#include "base/crypto/encoding.hpp"

namespace velmar::base::crypto {

std::string jws_signing_input(std::string_view header, std::string_view payload) {
  std::string out = base64_encode(header, Base64Variant::UrlSafeNoPad);
  out += '.';
  out += base64_encode(payload, Base64Variant::UrlSafeNoPad);
  return out;
}

std::string jws_sign_compact(std::string_view header, std::string_view payload, const PrivateKey& key,
                             SignatureScheme scheme) {
  std::string out = jws_signing_input(header, payload);
  // Must run before the second dot is appended, as the signature covers the text up to there.
  const Bytes signature = key.sign(scheme, out);
  out += '.';
  out += base64_encode(signature, Base64Variant::UrlSafeNoPad);
  return out;
}

}  // namespace velmar::base::crypto
