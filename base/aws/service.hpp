// One signed call to an AWS service, with the retry rules every client of
// this layer shares, and the service error type.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/aws/credentials.hpp"
#include "base/error/error.hpp"
#include "base/http/client.hpp"

namespace velmar::base::aws {

// The service answered with an error. The message names the operation
// ("S3 GetObject failed"); the causes hold "Code: Message" as the service
// wrote them and the HTTP status.
class ServiceError : public Error {
 public:
  ServiceError(std::string operation, int status, std::string code, std::string service_message);
  int status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }
  bool retryable() const noexcept;

 private:
  int status_;
  std::string code_;
};

struct RetryPolicy {
  int max_attempts = 3;
  std::chrono::milliseconds base_delay{100};
  std::chrono::milliseconds max_delay{2'000};
};

struct CallTimeouts {
  std::chrono::milliseconds connect{3'000};
  std::chrono::milliseconds total{30'000};
};

namespace detail {

// Parses an error body: S3's XML (<Code>, <Message>) or the JSON of the
// query and JSON protocols (__type after its last "#", message/Message),
// with x-amzn-ErrorType as the fallback for the code.
ServiceError service_error(std::string operation, const http::Response& response);

bool retryable_status(int status);
bool retryable_transport(const http::TransportError& e);
std::chrono::milliseconds backoff(const RetryPolicy& policy, int attempt);

struct Call {
  std::string operation;  // "GetObject": for messages only
  Service service;
  std::string region;
  http::Request request;  // url, method, headers, body; signed on each attempt
  std::string payload_hash;  // empty: hashed from the body
  bool content_sha256_header = false;
  std::optional<http::BodyCap> cap;
};

// Sends the call, signing each attempt afresh (unsigned when `credentials` is null), retrying 5xx, throttling and
// transport timeouts. Returns a 2xx response; throws ServiceError otherwise,
// or the transport error with the operation as context.
boost::asio::awaitable<http::Response> send(http::Client& client, CredentialsProvider* credentials, Call call,
                                            RetryPolicy policy = {});

// Same rules, but the body is left to the caller to pull; no retry once the
// head has arrived (a started body cannot be replayed).
boost::asio::awaitable<std::unique_ptr<http::StreamedResponse>> open(http::Client& client,
                                                                     CredentialsProvider* credentials, Call call,
                                                                     RetryPolicy policy = {});

// Text between <tag> and </tag> in an XML document, XML entities decoded.
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag);
std::string xml_escape(std::string_view text);

}  // namespace detail
}  // namespace velmar::base::aws
