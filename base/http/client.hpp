// Outbound HTTP on libcurl, driven by the Asio loop (multi-socket API, no thread
// per request). TLS peers are verified against the system trust store
// (SSL_CERT_FILE / SSL_CERT_DIR honoured) with host-name checks.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"

namespace velmar::base::http {

struct Header {
  std::string name;
  std::string value;
};

// Case-insensitive lookup of the first header of that name.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

// g++ 12 destroys a braced aggregate temporary twice when it sits inside a
// co_await expression: write `Request req{...}; co_await client.fetch(std::move(req));`,
// never `co_await client.fetch({...})`.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  // The body: either owned text, or a view whose bytes the caller keeps alive
  // until the request completes (sent without a copy).
  std::string body;
  std::optional<std::span<const char>> body_view;
  std::vector<MultipartPart> multipart;  // non-empty: a multipart/form-data body
  std::chrono::milliseconds timeout{30'000};          // whole transfer
  std::chrono::milliseconds connect_timeout{10'000};
  // 0: redirects are returned as they are. Followed redirects never go from
  // https to http and never leave http(s); more than max_redirects fails with
  // Kind::Redirect. A redirect to another origin drops the Authorization,
  // Proxy-Authorization and Cookie headers; 303 (and 301/302 after a POST)
  // continues as a GET without the body.
  int max_redirects = 0;
};

// What to do with a body larger than the cap.
enum class CapMode {
  Stop,       // fail with TooLarge as soon as the cap is passed
  KeepCount,  // keep `max_bytes`, drop and count the rest until the end or the timeout
};
struct BodyCap {
  std::size_t max_bytes;
  CapMode mode = CapMode::Stop;
};

struct Response {
  int status = 0;
  std::string reason;  // reason phrase of the status line, from the table
  std::vector<Header> headers;
  std::string body;
  std::size_t total_body_bytes = 0;  // with CapMode::KeepCount, the full length seen
  bool truncated = false;            // with CapMode::KeepCount, whether bytes were dropped
  std::string effective_url;         // after redirects
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// The standard reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view reason_phrase(int status);

// A transport failure (no HTTP status to report). The message never holds
// credentials: a URL in it has gone through log::redact_url.
class TransportError : public Error {
 public:
  enum class Kind { Timeout, Connect, Tls, Redirect, TooLarge, Protocol, Cancelled, Other };
  // Head: no response head arrived (resolving, connecting, TLS, sending, a
  // refused redirect). Body: the head had arrived and reading the body failed.
  enum class Stage { Head, Body };
  TransportError(Kind kind, std::string message, Stage stage = Stage::Head)
      : Error(std::move(message)), kind_(kind), stage_(stage) {}
  Kind kind() const noexcept { return kind_; }
  Stage stage() const noexcept { return stage_; }

 private:
  Kind kind_;
  Stage stage_;
};

// A response whose body is pulled by its consumer: the transfer pauses while
// the consumer is not reading, so memory stays bounded. Dropping it mid-body
// aborts the transfer.
class StreamedResponse {
 public:
  virtual ~StreamedResponse() = default;
  virtual int status() const = 0;
  virtual const std::vector<Header>& headers() const = 0;
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }
  // The next chunk of the body; nullopt at its end. Throws TransportError.
  virtual boost::asio::awaitable<std::optional<std::string>> next_chunk() = 0;
};

class Client {
 public:
  struct Options {
    // Test seam: extra trust anchors (a loopback CA). Empty: the system store.
    std::string ca_file;
    // Empty: no User-Agent header at all.
    std::string user_agent = "velmar/0.10.0";
    // False: libcurl's own "Accept: */*" is not sent (a request's own Accept still is).
    bool default_accept = true;
  };

  explicit Client(boost::asio::any_io_executor executor);
  Client(boost::asio::any_io_executor executor, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole response, the body held in memory under the cap (default 16 MiB, Stop).
  // Throws TransportError; an HTTP error status is a Response, not an error.
  // A request header with CR, LF or NUL, or a URL that is not http(s), is refused
  // before anything is sent.
  boost::asio::awaitable<Response> fetch(Request request, std::optional<BodyCap> cap = std::nullopt);
  // The status and headers once they arrive; the body is then pulled chunk by
  // chunk. Request::timeout still bounds the whole transfer, body included.
  boost::asio::awaitable<std::unique_ptr<StreamedResponse>> open(Request request);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmar::base::http
