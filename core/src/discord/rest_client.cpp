/*
 * Sends Discord requests under the rate limits learnt so far and gives back decoded JSON or
 * throws. A call reserves a slot for its method and route, sleeps if the bucket or the global
 * pause demands it, sends, and feeds the answer's headers back into the limits before it looks at
 * the status. The limits are shared by all calls on one client; their mutex is taken inside short
 * methods and never held across a co_await. A 429 goes round the loop again until the retries or
 * the deadline run out.
 */
#include "core/src/discord/rest_client.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/uri.hpp"
#include "base/time/sleep.hpp"
#include "core/src/discord/ids.hpp"

namespace velmar::core::discord {

namespace json = boost::json;
using base::log::kv;
using Steady = base::time::SteadyTime;

namespace {

// "a.b.0.c" and the first message of the first "_errors" list below `v`.
bool first_error_entry(const json::value& v, std::string& path, std::string& detail) {
  const auto* obj = v.if_object();
  if (!obj) return false;
  // An entry without a message text still counts as found and leaves detail empty. A missing or
  // empty list falls through to the children.
  if (const auto* errs = obj->if_contains("_errors"); errs && errs->is_array() && !errs->as_array().empty()) {
    const auto& e = errs->as_array().front();
    if (const auto* o = e.if_object()) {
      if (const auto* m = o->if_contains("message"); m && m->is_string()) detail = std::string(m->as_string());
    }
    return true;
  }
  // Depth first. The level that holds the list leaves path empty, and each caller puts its own key
  // in front as the recursion unwinds: "title", then "0.title", then "embeds.0.title".
  for (const auto& [key, child] : *obj) {
    std::string sub;
    if (first_error_entry(child, sub, detail)) {
      path = sub.empty() ? std::string(key) : std::string(key) + "." + sub;
      return true;
    }
  }
  return false;
}

std::optional<double> header_number(const base::http::Response& r, std::string_view name) {
  auto h = r.header(name);
  if (!h) return std::nullopt;
  return rate_limit_seconds(*h);
}

// The cap of one day keeps the product well inside the integer's range, and adding 0.5 rounds to
// the nearest millisecond: 0.3 gives 300.
std::chrono::milliseconds seconds_to_ms(double s) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(s, 86400.0) * 1000.0 + 0.5));
}

}  // namespace

std::optional<double> rate_limit_seconds(std::string_view value) {
  try {
    std::size_t used = 0;
    const double v = std::stod(std::string(value), &used);
    // NaN would pass a comparison and reach an integer conversion undefined for it.
    if (used == 0 || !std::isfinite(v) || v < 0) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    // std::stod throws both for text that is no number and for one outside the range of a double,
    // such as "1e999".
    return std::nullopt;
  }
}

// With status 400, code 50035, message "Invalid Form Body" and a nested error "Too long" under
// "content", the text is "Discord API error 50035: Invalid Form Body (content: Too long) (HTTP
// 400)". A body that is not a JSON object with a string message gives the plain HTTP line, and
// code stays 0.
std::string describe_error_response(int status, std::string_view reason, std::string_view body, std::int64_t* code) {
  if (code) *code = 0;
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    const auto& o = v.as_object();
    const auto* msg = o.if_contains("message");
    if (msg && msg->is_string()) {
      std::int64_t c = 0;
      if (const auto* cv = o.if_contains("code")) {
        if (cv->is_int64()) c = cv->as_int64();
        if (cv->is_uint64()) c = static_cast<std::int64_t>(cv->as_uint64());
      }
      if (code) *code = c;
      std::string extra;
      if (const auto* errs = o.if_contains("errors")) {
        std::string path, detail;
        if (first_error_entry(*errs, path, detail)) extra = fmt::format(" ({}: {})", path, detail);
      }
      return fmt::format("Discord API error {}: {}{} (HTTP {})", c, std::string_view(msg->as_string()), extra, status);
    }
  }
  return fmt::format("Discord API returned HTTP {} {}", status, reason);
}

// Lookup takes two steps, because Discord names a route's bucket only in its answers: "GET
// /channels/{channel_id}" leads to a hash, and the hash plus ":42" leads to the count for channel
// 42. Routes that report the same hash share that count.
struct RestClient::Limits {
  struct Bucket {
    std::int64_t remaining = 1;
    Steady reset{};
  };
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> route_bucket;  // "METHOD route" -> bucket hash
  std::map<std::string, Bucket, std::less<>> buckets;            // hash ":" major
  Steady global_until{};

  // When the caller may send; takes one slot of the bucket.
  Steady reserve(const std::string& route_key, const std::string& major, Steady now) {
    std::lock_guard lock(mu);
    Steady at = std::max(now, global_until);
    auto rb = route_bucket.find(route_key);
    // Nothing is known of this route before its first answer, so only the global pause can delay
    // it.
    if (rb == route_bucket.end()) return at;
    // A major value not seen before gets a fresh bucket here, with one slot and a reset in the
    // past, so its first request is not held up.
    auto& b = buckets[rb->second + ":" + major];
    // The window is over, so an old count of 0 must not block the request that will fetch the new
    // numbers.
    if (b.reset <= now) {
      b.remaining = std::max<std::int64_t>(b.remaining, 1);
    }
    // The caller waits for the reset and takes no slot, so the count does not go below zero here.
    if (b.remaining <= 0) {
      at = std::max(at, b.reset);
    } else {
      --b.remaining;
    }
    return at;
  }

  void learn(const std::string& route_key, const std::string& major, const base::http::Response& r, Steady now) {
    auto hash = r.header("X-RateLimit-Bucket");
    auto remaining = header_number(r, "X-RateLimit-Remaining");
    auto reset_after = header_number(r, "X-RateLimit-Reset-After");
    // A partial set of headers cannot describe a bucket, so the earlier state stays as it was.
    if (!hash || !remaining || !reset_after) return;
    std::lock_guard lock(mu);
    route_bucket[route_key] = std::string(*hash);
    auto& b = buckets[std::string(*hash) + ":" + major];
    // The cap comes before the cast, since converting a double too large for the integer is
    // undefined.
    b.remaining = static_cast<std::int64_t>(std::min(*remaining, 1e9));
    b.reset = now + seconds_to_ms(*reset_after);
  }

  void pause_all(Steady until) {
    std::lock_guard lock(mu);
    // A shorter pause that arrives later must not cut a longer one.
    global_until = std::max(global_until, until);
  }
};

RestClient::RestClient(boost::asio::any_io_executor executor, base::log::Secret token, RestOptions options)
    : executor_(executor), token_(std::move(token)), options_(std::move(options)), limits_(std::make_shared<Limits>()) {
  // Reads the member options_, since the constructor's parameter has already been moved from.
  base::http::Client::Options o;
  o.ca_file = options_.ca_file;
  o.user_agent = options_.user_agent;
  http_ = std::make_unique<base::http::Client>(executor_, std::move(o));
}

RestClient::~RestClient() = default;

const base::time::Clock& RestClient::clock() const noexcept {
  // The clock is borrowed, so one passed in the options must outlive the client.
  return options_.clock ? *options_.clock : base::time::real_clock();
}

boost::asio::any_io_executor RestClient::executor() const { return executor_; }

Task<RestResponse> RestClient::call(RestRequest request) {
  const auto& clk = clock();
  const bool has_file = !request.multipart.empty();
  const auto start = clk.now_steady();
  // Fixed once, before the loop, so a retry gets only the time that is left and not a new
  // allowance.
  const auto deadline = start + (has_file ? options_.file_deadline : options_.deadline);
  const std::string route_key = request.method + " " + request.route;

  std::string url = options_.base_url + request.path;
  if (!request.query.empty()) {
    char sep = '?';
    for (const auto& [k, v] : request.query) {
      url += sep;
      url += base::text::uri_encode(k, false);
      url += '=';
      url += base::text::uri_encode(v, false);
      sep = '&';
    }
  }
  // Never show a real path: it may hold an interaction token.
  auto scrub = [&](std::string text) {
    for (const std::string* needle : {&url, &request.path}) {
      for (std::size_t at; !needle->empty() && (at = text.find(*needle)) != std::string::npos;) {
        text.replace(at, needle->size(), request.route);
      }
    }
    return text;
  };

  for (int attempt = 0;; ++attempt) {
    const auto now = clk.now_steady();
    const auto send_at = limits_->reserve(route_key, request.major, now);
    if (send_at > now) {
      // Fails at once instead of sleeping towards a deadline that the send could not meet.
      if (send_at >= deadline) {
        throw RestError(fmt::format("Discord API request failed: rate limit wait for {} {} passes the deadline",
                                    request.method, request.route),
                        0, 0);
      }
      co_await base::time::sleep_until(clk, send_at);
    }
    // Measured again after the sleep, because now may be long past. What is left becomes the
    // transfer's timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk.now_steady());
    if (left.count() <= 0) {
      throw RestError(fmt::format("Discord API request failed: deadline passed for {} {}", request.method, request.route),
                      0, 0);
    }

    // Built anew on each attempt, because sending moves req away; request itself stays intact for
    // a retry.
    base::http::Request req;
    req.method = request.method;
    req.url = url;
    req.headers.push_back({"Authorization", "Bot " + token_.expose()});
    if (request.json) {
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = json::serialize(*request.json);
    }
    req.multipart = request.multipart;
    req.timeout = left;
    // With 25 s left, connecting may take 10 s; with 4 s left, it may take 4 s.
    req.connect_timeout = std::min(left, std::chrono::milliseconds(10'000));
    const base::http::BodyCap cap{options_.body_cap, base::http::CapMode::Stop};
    const std::optional<base::http::BodyCap> cap_opt = cap;

    base::http::Response resp;
    try {
      if (options_.transport) {
        resp = co_await options_.transport(std::move(req));
      } else {
        resp = co_await http_->fetch(std::move(req), cap_opt);
      }
    } catch (const base::Error& e) {
      VLOG_DEBUG(kLogTarget, "discord request failed", kv("method", request.method), kv("route", request.route));
      throw RestError(fmt::format("Discord API request failed: {}", scrub(e.message())), 0, 0);
    }
    const auto after = clk.now_steady();
    // Learns from error answers too, so a 429 updates the bucket before the next reserve.
    limits_->learn(route_key, request.major, resp, after);
    VLOG_DEBUG(kLogTarget, "discord request", kv("method", request.method), kv("route", request.route),
               kv("status", resp.status));

    if (resp.status == 429) {
      // The wait comes from the body's retry_after. The header is read only when the body is not a
      // JSON object, and one second stands when neither gives a number.
      double retry_after = 1.0;
      bool global = resp.header("X-RateLimit-Global").has_value();
      boost::system::error_code ec;
      auto v = json::parse(resp.body, ec);
      if (!ec && v.is_object()) {
        if (const auto* ra = v.as_object().if_contains("retry_after"); ra && ra->is_number()) {
          retry_after = std::max(0.0, ra->to_number<double>());
        }
        if (const auto* g = v.as_object().if_contains("global"); g && g->is_bool() && g->as_bool()) global = true;
      } else if (auto h = header_number(resp, "Retry-After")) {
        retry_after = *h;
      }
      const auto until = after + seconds_to_ms(retry_after);
      // Done before the throw below, so other calls respect the pause even when this one gives up.
      if (global) limits_->pause_all(until);
      std::int64_t code = 0;
      auto text = describe_error_response(429, resp.reason, resp.body, &code);
      // attempt counts from 0, so 3 retries allow four sends in all. A wait that reaches the
      // deadline ends the call without sleeping.
      if (attempt >= options_.max_429_retries || until >= deadline) throw RestError(std::move(text), 429, code);
      co_await base::time::sleep_until(clk, until);
      continue;
    }
    if (resp.status < 200 || resp.status >= 300) {
      std::int64_t code = 0;
      auto text = describe_error_response(resp.status, resp.reason, resp.body, &code);
      throw RestError(std::move(text), resp.status, code);
    }
    RestResponse out;
    out.status = resp.status;
    // An empty body leaves out.body null. A 2xx answer whose body is not valid JSON is an error
    // that keeps its HTTP status.
    if (!resp.body.empty()) {
      boost::system::error_code ec;
      out.body = json::parse(resp.body, ec);
      if (ec) throw RestError(fmt::format("Discord API response could not be decoded: {}", ec.message()), resp.status, 0);
    }
    co_return out;
  }
}

}  // namespace velmar::core::discord
