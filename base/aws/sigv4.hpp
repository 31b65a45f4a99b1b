// AWS Signature Version 4: header signing and presigned query links.
//
// The URL handed to the signer is the URL that goes on the wire: its path and
// query are already percent-encoded. S3 signs that path as it is; every other
// service normalises it and encodes it once more (so "%3A" is signed as
// "%253A"), which is what the services check.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "base/http/client.hpp"
#include "base/log/redact.hpp"

namespace velmar::base::aws {

struct Credentials {
  std::string access_key_id;
  log::Secret secret_access_key;
  log::Secret session_token;  // empty for long-term keys
  // Temporary credentials expire; long-term keys have none.
  std::optional<std::chrono::system_clock::time_point> expiration;
  std::string source;  // which provider produced them ("environment", "profile default", ...)
};

// A request could not be signed (bad URL, expiry out of range).
class SigningError : public Error {
 public:
  using Error::Error;
};

// The hash of an empty payload, sent for bodiless requests.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr long kMaxPresignSeconds = 604800;

struct SigningParams {
  std::string service;  // "s3", "secretsmanager", "sts", "bedrock-agentcore", ...
  std::string region;
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
  // Hex SHA-256 of the body, or kUnsignedPayload. Empty: hash `body` of the request.
  std::string payload_hash;
  // Also send the payload hash as x-amz-content-sha256 (S3 requires it).
  bool content_sha256_header = false;
};

// Lower-case hex SHA-256 of a payload.
std::string payload_sha256(std::string_view body);

// Signs method + url + headers (+ body) and returns the headers to add, in
// this order: x-amz-date, x-amz-security-token (temporary credentials only),
// x-amz-content-sha256 (when asked), authorization. `headers` are signed as
// given, except the ones proxies and clients rewrite (user-agent, connection,
// expect, ...); a missing host header is signed from the URL.
std::vector<http::Header> sign_headers(std::string_view method, std::string_view url,
                                       const std::vector<http::Header>& headers, std::string_view body,
                                       const Credentials& credentials, const SigningParams& params);

// Signs the request in place: the produced headers are appended.
void sign_request(http::Request& request, const Credentials& credentials, const SigningParams& params);

// A presigned URL: the signature, the credential scope and (for temporary
// credentials) the session token travel in the query, valid for `expires`
// (1 s to 7 days). The payload is UNSIGNED-PAYLOAD unless params say otherwise.
std::string presign_url(std::string_view method, std::string_view url, std::chrono::seconds expires,
                        const Credentials& credentials, const SigningParams& params,
                        const std::vector<http::Header>& headers = {});

namespace detail {
// Exposed for tests and the benchmark.
struct Canonical {
  std::string request;         // the canonical request
  std::string signed_headers;  // "host;x-amz-date"
  std::string string_to_sign;
  std::string signature;
};
Canonical canonicalize(std::string_view method, std::string_view url, const std::vector<http::Header>& headers,
                       std::string_view payload_hash, std::string_view amz_date, const Credentials& credentials,
                       const SigningParams& params);
std::string amz_date(std::chrono::system_clock::time_point t);
}  // namespace detail

}  // namespace velmar::base::aws
