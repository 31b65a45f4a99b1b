// The process's one Discord REST client (API v10). Every endpoint goes
// through `call`, which owns the rate limits: per-route buckets learnt from
// the X-RateLimit headers and keyed with the route's major parameter, the
// global pause, and the 429 retries. Each call has one deadline covering the
// bucket waits, the retries and the transfer.
//
// The bot token travels only in the Authorization header; interaction tokens
// only in request paths. Log lines and error texts name the route template
// ("/webhooks/{application_id}/{token}/..."), never a token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/error/error.hpp"
#include "base/http/client.hpp"
#include "base/log/redact.hpp"
#include "base/time/clock.hpp"

namespace velmar::core::discord {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr const char* kApiBase = "https://discord.com/api/v10";

// A failed REST call. status 0: the request never got an HTTP answer; code 0:
// Discord sent no JSON error code.
class RestError : public base::Error {
 public:
  RestError(std::string message, int status, std::int64_t code) : base::Error(std::move(message)), status_(status), code_(code) {}
  int status() const noexcept { return status_; }
  std::int64_t code() const noexcept { return code_; }

 private:
  int status_;
  std::int64_t code_;
};

// The display text of a Discord error answer (status >= 400).
std::string describe_error_response(int status, std::string_view reason, std::string_view body, std::int64_t* code);

// The seconds a rate-limit header gives ("0.3"); nullopt for text that is
// not a finite number of at least 0 ("nan", "inf", "-1", "soon").
std::optional<double> rate_limit_seconds(std::string_view value);

struct RestOptions {
  std::string base_url = kApiBase;  // test seam
  std::string ca_file;              // test seam: extra trust anchors
  std::string user_agent = "DiscordBot (velmar, 0.0.0)";
  std::chrono::milliseconds deadline{30'000};
  std::chrono::milliseconds file_deadline{120'000};
  std::size_t body_cap = 8 * 1024 * 1024;
  int max_429_retries = 3;
  const base::time::Clock* clock = nullptr;  // null: the real clock
  // Test and benchmark seam: answers every request in place of the HTTP
  // client (an in-process Discord); null: the network.
  std::function<Task<base::http::Response>(base::http::Request)> transport;
};

// One request. `route` is the path template with the major parameter's name
// left in ("/channels/{channel_id}/messages"); it keys the buckets and is
// what logs and errors show. `path` is the real path.
struct RestRequest {
  std::string method = "GET";
  std::string route;
  std::string major;  // the major parameter's value (channel, guild or webhook id + token)
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<boost::json::value> json;
  std::vector<base::http::MultipartPart> multipart;
};

struct RestResponse {
  int status = 0;
  boost::json::value body;  // null for an empty body (204)
};

class RestClient {
 public:
  RestClient(boost::asio::any_io_executor executor, base::log::Secret token, RestOptions options);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Throws RestError. A 2xx answer comes back; anything else is an error.
  Task<RestResponse> call(RestRequest request);

  // Learnt from READY (or set by tests); 0 while unknown.
  void set_application_id(std::uint64_t id) noexcept { application_id_.store(id); }
  std::uint64_t application_id() const noexcept { return application_id_.load(); }

  const RestOptions& options() const noexcept { return options_; }
  const base::time::Clock& clock() const noexcept;
  boost::asio::any_io_executor executor() const;

  struct Limits;

 private:
  boost::asio::any_io_executor executor_;
  base::log::Secret token_;
  RestOptions options_;
  std::unique_ptr<base::http::Client> http_;
  std::shared_ptr<Limits> limits_;
  std::atomic<std::uint64_t> application_id_{0};
};

using RestClientPtr = std::shared_ptr<RestClient>;

}  // namespace velmar::core::discord
