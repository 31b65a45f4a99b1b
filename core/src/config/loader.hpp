// Loading the configuration: the source named on the command line (a local
// path, an https:// or http:// URL, or an s3:// object) becomes text, ${NAME}
// references are expanded, and the text is parsed, read into `Config` and
// checked. Every failure is one ConfigError whose message is the whole text
// shown to the operator; URLs in messages and log fields are redacted.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "core/src/config/config.hpp"
#include "core/src/config/reader.hpp"

namespace velmar::core::config {

inline constexpr std::size_t kRemoteConfigLimit = 1048576;  // bytes; exactly this many are accepted
inline constexpr std::chrono::milliseconds kRemoteFetchTimeout{10'000};  // whole request, no retry

class ConfigError : public base::Error {
 public:
  using base::Error::Error;
};

// A remote body, pulled chunk by chunk so that memory stays bounded.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next chunk; nullopt at the end. Throws on a transfer failure.
  virtual boost::asio::awaitable<std::optional<std::string>> next_chunk() = 0;
};

struct RemoteResponse {
  int status = 0;
  std::string reason;  // the status's standard reason phrase, empty when it has none
  std::unique_ptr<BodyStream> body;
};

// Fetches one URL with a GET. Throws when the request cannot be sent or the
// response head does not arrive. `timeout` bounds the whole request, body
// included. Redirects: at most 10, http -> http(s), https -> https only.
class UrlFetcher {
 public:
  virtual ~UrlFetcher() = default;
  virtual boost::asio::awaitable<RemoteResponse> get(std::string url, std::chrono::milliseconds timeout) = 0;
};

// Gets one S3 object with the standard AWS region and credential resolution.
// Throws when the object cannot be got; the body's chunks throw when it
// cannot be read.
class S3ObjectFetcher {
 public:
  virtual ~S3ObjectFetcher() = default;
  virtual boost::asio::awaitable<std::unique_ptr<BodyStream>> get_object(std::string bucket, std::string key,
                                                                        std::chrono::milliseconds timeout) = 0;
};

// Makers of the fetchers; each fetch gets a fresh one, dropped after it. A
// maker that throws (the client cannot be built) fails the load with its own
// error.
struct Fetchers {
  std::function<std::unique_ptr<UrlFetcher>(boost::asio::any_io_executor)> url;
  std::function<std::unique_ptr<S3ObjectFetcher>(boost::asio::any_io_executor)> s3;
};

// Test seams of the real fetchers; a deployed broker passes none.
struct FetcherOptions {
  std::string ca_file;  // extra trust anchor (PEM), e.g. a loopback CA
};

// The fetchers of a deployed broker: the shared HTTP client and the AWS layer
// (region, credentials and endpoint from the environment and the shared AWS
// files, never from the document being fetched).
Fetchers default_fetchers(FetcherOptions options = {});

struct S3Address {
  std::string bucket;
  std::string key;
  friend bool operator==(const S3Address&, const S3Address&) = default;
};

// "s3://<bucket>/<key>"; the key is everything after the first "/" and is not
// decoded.
S3Address parse_s3_uri(std::string_view address);

// Chooses the loader by the source's exact prefix. Coroutines: every
// argument is taken by value, so nothing the caller passes can dangle.
boost::asio::awaitable<std::string> load_config_raw_from_source(std::string source);
boost::asio::awaitable<std::string> load_config_raw_from_source(std::string source, Fetchers fetchers);

// A local file, read whole (no size limit), then expanded.
std::string load_config_raw(const std::string& path);

boost::asio::awaitable<std::string> load_config_raw_from_url(std::string url, Fetchers fetchers);
boost::asio::awaitable<std::string> load_config_raw_from_s3(std::string address, Fetchers fetchers);

// The size limit and the UTF-8 check of a remote body, then the expansion.
// `total_bytes` is the full length when only a prefix of the body was kept.
std::string finalize_config_bytes(std::string_view body, std::string_view label,
                                  std::optional<std::size_t> total_bytes = std::nullopt);

// Replaces each ${NAME} (NAME: one or more Unicode word characters) by the
// variable's value; unset or non-UTF-8 variables give nothing. Values are not
// scanned again. Other brace forms (${secrets.X}, ${a-b}, ${}) stay.
std::string expand_env_vars(std::string_view text);

// Parses, reads and checks the configuration. `hide` lists values (the
// resolved secrets of the second parse) that are replaced by "[redacted]" in
// any error text, in their raw and their TOML-escaped forms. With `skipped`,
// the keys the records do not define (and ignore) are added to it in
// document order; the keys of `[mcp]` are refused instead.
Config parse_config_str(std::string_view text, std::string_view label, std::span<const std::string> hide = {},
                        std::vector<UnknownKey>* skipped = nullptr);

// One WARN per key: "config: unknown key ignored section=pool key=max_sesions",
// followed by ", did you mean `max_sessions`?" when the record has a key
// that near. Control characters of a key are shown escaped.
void warn_unknown_keys(const std::vector<UnknownKey>& skipped);

// `value` escaped for a double-quoted TOML string: backslash, double quote,
// \t, \n and \r as short escapes, every other C0 control and DEL as \uXXXX.
std::string escape_toml_basic_string(std::string_view value);

}  // namespace velmar::core::config
