/*
 * Carries out AWS calls: signs a request, sends it, classifies a failure and retries the passing
 * ones with a growing random delay. send returns a whole response and open returns a stream whose
 * body is still unread, but both follow the same loop. Each attempt ends in a success or in a
 * Failure, which holds the exception to throw and whether another try makes sense. service_error
 * builds that exception from the XML or JSON an AWS service answers with, using the small XML
 * helpers here.
 */
#include "base/aws/service.hpp"

#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/log/redact.hpp"
#include "base/aws/log_detail.hpp"

namespace velmar::base::aws {
namespace {

using detail::kTarget;

// Joins what is known: "SlowDown" and "Reduce rate" give "SlowDown: Reduce rate", one alone stands
// by itself, and with neither the status is used, as in "HTTP status 503".
std::string describe(std::string_view code, std::string_view message, int status) {
  std::string out;
  if (!code.empty()) out = std::string(code);
  if (!message.empty()) out += (out.empty() ? "" : ": ") + std::string(message);
  if (out.empty()) out = fmt::format("HTTP status {}", status);
  return out;
}

}  // namespace

// The base is initialized before the members, so describe reads code before code_ takes it by
// move.
ServiceError::ServiceError(std::string operation, int status, std::string code, std::string service_message)
    : Error(std::move(operation), {describe(code, service_message, status), fmt::format("HTTP status {}", status)}),
      status_(status),
      code_(std::move(code)) {}

// The code is tested before the status because services may report throttling with a 400.
// ThrottlingException with status 400 is retried, though the status alone would rule it out.
bool ServiceError::retryable() const noexcept {
  static constexpr std::string_view throttles[] = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException", "RequestLimitExceeded",
      "SlowDown", "RequestThrottled", "BandwidthLimitExceeded", "EC2ThrottledException", "PriorRequestNotComplete",
      "RequestTimeout", "RequestTimeoutException", "InternalError", "ServiceUnavailable"};
  for (auto t : throttles)
    if (code_ == t) return true;
  return detail::retryable_status(status_);
}

namespace detail {

// A plain text search for the first exact <tag>, not an XML parser: an opening tag with attributes
// or a namespace prefix is not matched. A missing opening or closing tag gives nullopt, an empty
// element gives an empty string. Entities are decoded in a single pass, so "&amp;lt;" becomes
// "&lt;" and not "<".
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag) {
  auto open = fmt::format("<{}>", tag);
  auto close = fmt::format("</{}>", tag);
  auto a = xml.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  auto b = xml.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view raw = xml.substr(a, b - a);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    auto semi = raw.find(';', i);
    // With no semicolon left this cannot be an entity, so the ampersand is kept as text.
    if (semi == std::string_view::npos) {
      out += raw[i];
      continue;
    }
    auto ent = raw.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.starts_with("#x") || ent.starts_with("#")) {
      // Numeric references come in hex (&#x41;) or decimal (&#65;); both of these give 'A'. The
      // branches below write the code point as UTF-8.
      unsigned long cp = ent.starts_with("#x") ? std::strtoul(std::string(ent.substr(2)).c_str(), nullptr, 16)
                                                : std::strtoul(std::string(ent.substr(1)).c_str(), nullptr, 10);
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        // Two bytes: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        // Three bytes, six bits in each of the last two: U+20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      // An unknown entity is copied unchanged, with its ampersand and semicolon.
      out.append(raw.substr(i, semi - i + 1));
    }
    // Continue after the semicolon; the loop's own increment steps over it.
    i = semi;
  }
  return out;
}

// Each input character is replaced once, so the ampersands added by the escapes are not escaped
// again.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

ServiceError service_error(std::string operation, const http::Response& response) {
  std::string code;
  std::string message;
  std::string_view body = response.body;
  // An angle bracket selects the XML reading, otherwise a non-empty body is tried as JSON. A body
  // that fits neither leaves code and message empty, and the header and status below take over.
  if (body.find('<') != std::string_view::npos) {
    code = xml_text(body, "Code").value_or("");
    message = xml_text(body, "Message").value_or("");
  } else if (!body.empty()) {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (!ec && v.is_object()) {
      const auto& o = v.as_object();
      // Services differ in the name of this field; the first one holding a string wins.
      for (auto key : {"__type", "code", "Code"}) {
        if (auto* t = o.if_contains(key); t && t->is_string()) {
          code = std::string(t->as_string());
          break;
        }
      }
      for (auto key : {"message", "Message", "errorMessage"}) {
        if (auto* m = o.if_contains(key); m && m->is_string()) {
          message = std::string(m->as_string());
          break;
        }
      }
    }
  }
  if (code.empty()) {
    if (auto t = response.header("x-amzn-ErrorType")) code = std::string(*t);
  }
  // "aws.protocoltests#FooError" and "FooError:http://internal..." both name FooError.
  if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  if (auto colon = code.find(':'); colon != std::string::npos) code = code.substr(0, colon);
  // Gives callers a code to test when a 404 carries none, as with an empty body.
  if (code.empty() && response.status == 404) code = "NotFound";
  return ServiceError(std::move(operation), response.status, std::move(code), std::move(message));
}

bool retryable_status(int status) { return status == 429 || status >= 500; }

// Timeouts and failed connections may pass; other transport errors go straight to the caller.
bool retryable_transport(const http::TransportError& e) {
  using K = http::TransportError::Kind;
  return e.kind() == K::Timeout || e.kind() == K::Connect;
}

// Doubles the delay per attempt up to max_delay, then draws from the upper half of that range so
// that clients do not retry in step. With a base of 100 ms and a maximum of 2000 ms, attempt 3
// gives 100 << 3 = 800 and a wait of 400 to 800 ms; attempt 6 gives 6400, capped to a wait of 1000
// to 2000 ms. Limiting the shift to 20 keeps late attempts from overflowing.
std::chrono::milliseconds backoff(const RetryPolicy& policy, int attempt) {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937 rng{std::random_device{}()};
  auto cap = std::min<long long>(policy.max_delay.count(), policy.base_delay.count() << std::min(attempt, 20));
  std::uniform_int_distribution<long long> dist(cap / 2, std::max<long long>(cap / 2, cap));
  return std::chrono::milliseconds(dist(rng));
}

namespace {

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<http::Request> signed_request(CredentialsProvider* provider, const Call& call) {
  // Without a provider the request goes out unsigned.
  if (!provider) co_return call.request;
  Credentials creds;
  try {
    creds = co_await provider->credentials();
  } catch (const NoCredentialsError&) {
    // Credential errors already say what went wrong and pass unchanged. Other exceptions are
    // wrapped below, so callers can tell missing credentials from a failed call.
    throw;
  } catch (const CredentialsError&) {
    throw;
  } catch (const std::exception& e) {
    auto inner = error_from(e);
    auto causes = inner.causes();
    // The inner message goes ahead of its own causes, keeping the chain ordered from outermost to
    // root.
    causes.insert(causes.begin(), inner.message());
    throw CredentialsError(fmt::format("{} failed: cannot get AWS credentials", call.operation), std::move(causes));
  }
  // Signing changes a copy, leaving the call intact for the next attempt.
  http::Request req = call.request;
  SigningParams params{.service = std::string(signing_name(call.service)),
                       .region = call.region,
                       .time = std::chrono::system_clock::now(),
                       .payload_hash = call.payload_hash,
                       .content_sha256_header = call.content_sha256_header};
  sign_request(req, creds, params);
  co_return req;
}

}  // namespace

namespace {

// What one attempt ended with, decided outside the catch blocks so that the
// coroutine never suspends or throws from inside a handler.
struct Failure {
  std::exception_ptr error;
  bool retryable = false;
};

Failure transport_failure(const http::TransportError& e, const std::string& operation) {
  return {std::make_exception_ptr(error_from(e).context(fmt::format("{} failed", operation))), retryable_transport(e)};
}

}  // namespace

// max_attempts counts the first try: 3 means at most two waits, and 0 still makes one attempt.
// Credential failures arise outside the try block and are not retried.
boost::asio::awaitable<http::Response> send(http::Client& client, CredentialsProvider* credentials, Call call,
                                            RetryPolicy policy) {
  for (int attempt = 1;; ++attempt) {
    // Signed anew each time, because a signature carries its time and the previous request was
    // moved away.
    http::Request req = co_await signed_request(credentials, call);
    Failure failure;
    std::optional<http::Response> ok;
    try {
      http::Response resp = co_await client.fetch(std::move(req), call.cap);
      if (resp.status >= 200 && resp.status < 300) {
        ok = std::move(resp);
      } else {
        auto err = service_error(fmt::format("{} failed", call.operation), resp);
        failure = {std::make_exception_ptr(err), err.retryable()};
      }
    } catch (const http::TransportError& e) {
      failure = transport_failure(e, call.operation);
    }
    if (ok) co_return std::move(*ok);
    // An attempt without a result has set failure.error by now, so the pointer rethrown is not
    // null.
    if (attempt >= policy.max_attempts || !failure.retryable) std::rethrow_exception(failure.error);
    VLOG_DEBUG(kTarget, "retrying AWS call", log::kv("operation", call.operation), log::kv("attempt", attempt));
    co_await sleep_for(backoff(policy, attempt));
  }
}

// Retries cover the time until a 2xx head arrives. After that the stream belongs to the caller,
// and a break in the body is not retried here.
boost::asio::awaitable<std::unique_ptr<http::StreamedResponse>> open(http::Client& client,
                                                                     CredentialsProvider* credentials, Call call,
                                                                     RetryPolicy policy) {
  for (int attempt = 1;; ++attempt) {
    http::Request req = co_await signed_request(credentials, call);
    Failure failure;
    std::unique_ptr<http::StreamedResponse> resp;
    try {
      resp = co_await client.open(std::move(req));
    } catch (const http::TransportError& e) {
      failure = transport_failure(e, call.operation);
    }
    if (resp && resp->status() >= 200 && resp->status() < 300) co_return resp;
    if (resp) {
      // An error answer is small; read it (bounded) to get the service's code.
      http::Response head;
      head.status = resp->status();
      head.headers = resp->headers();
      try {
        // The size is tested before each read, so the body may pass 64 KiB by part of the last
        // chunk.
        while (head.body.size() < 64 * 1024) {
          auto chunk = co_await resp->next_chunk();
          if (!chunk) break;
          head.body += *chunk;
        }
      } catch (const http::TransportError&) {
        // The status alone still tells what failed.
      }
      auto err = service_error(fmt::format("{} failed", call.operation), head);
      failure = {std::make_exception_ptr(err), err.retryable()};
    }
    if (attempt >= policy.max_attempts || !failure.retryable) std::rethrow_exception(failure.error);
    co_await sleep_for(backoff(policy, attempt));
  }
}

}  // namespace detail
}  // namespace velmar::base::aws
