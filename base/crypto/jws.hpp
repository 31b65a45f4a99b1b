// The writing side of JSON Web Signatures in the compact serialisation
// (RFC 7515): BASE64URL(header) "." BASE64URL(payload) "." BASE64URL(signature),
// URL-safe Base64 without padding. The caller writes the header and the
// payload (a JWT's claims) as JSON text itself, so their key order is its
// own. The verifying side goes beside it and shares `jws_signing_input`.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/signature.hpp"

namespace velmar::base::crypto {

// BASE64URL(header) "." BASE64URL(payload): the bytes a signature covers.
std::string jws_signing_input(std::string_view header, std::string_view payload);

// The compact JWS of `header` and `payload` signed with `key` under
// `scheme` (RS256 is RsaPkcs1Sha256, the header's "alg" being the caller's
// to write). Throws base::Error when the scheme does not fit the key or
// signing fails; the texts never quote the key.
std::string jws_sign_compact(std::string_view header, std::string_view payload, const PrivateKey& key,
                             SignatureScheme scheme = SignatureScheme::RsaPkcs1Sha256);

}  // namespace velmar::base::crypto
