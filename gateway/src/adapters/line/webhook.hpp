// The LINE webhook: the signature over the raw body, the records, then one
// of the state's 8 worker permits (awaited without a limit: the held answer
// is the back-pressure on LINE) and a detached task that converts the
// events in body order, caches each reply token and publishes each event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/semaphore.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/line/convert.hpp"
#include "gateway/src/adapters/line/records.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace velmar::base::http {
struct Header;
struct ServerRequest;
struct ServerResponse;
class Router;
}  // namespace velmar::base::http

namespace velmar::gateway::adapters::line {

// What the handler reads besides the request.
struct LineContext {
  std::shared_ptr<const lib::AppState> state;
  std::string content_base = std::string(kContentBase);
  std::string inbound_dir;
  // The monotonic clock of the received-at instants (a test seam).
  const base::time::Clock* clock = &base::time::real_clock();
  std::chrono::milliseconds request_timeout{30'000};
};

// Whether `signature` (the header's first value) is the standard Base64 of
// HMAC-SHA256 over `body` keyed with `secret`'s bytes: the same length and
// bytes, compared in constant time. A header byte outside visible ASCII and
// tab counts as no header.
bool signature_matches(std::string_view secret, std::string_view body, std::string_view signature) noexcept;

// One insert into the reply-token cache under its lock. A full cache first
// loses every entry more than 49 whole seconds old (no reply can use it
// any more); when it is still full the token is not cached and the WARN line
// reports the size. Returns whether the token was cached.
bool cache_reply_token(lib::LineReplyTokens& tokens, const std::string& event_id, std::string token,
                       std::chrono::steady_clock::time_point received_at, std::chrono::steady_clock::time_point now);

inline constexpr std::size_t kReplyTokenCapacity = 10'000;
// A reply token older than this many whole seconds is no use to a reply.
inline constexpr std::int64_t kReplyTokenMaxAge = 49;

// The background task: owns the permit until its last event is done.
boost::asio::awaitable<void> process_line_webhook_events(base::async::Semaphore::Guard permit,
                                                         std::shared_ptr<const LineContext> ctx,
                                                         std::vector<LineEvent> events,
                                                         std::chrono::steady_clock::time_point received_at);

// The handler once the body is read: the status of the (empty) answer.
boost::asio::awaitable<int> webhook(std::shared_ptr<const LineContext> ctx, const std::vector<base::http::Header>& headers,
                                    std::string body);

// The whole route: 503 "shutting down" once the server stops, else
// `webhook`'s status with an empty body.
boost::asio::awaitable<base::http::ServerResponse> handle_line_request(std::shared_ptr<const LineContext> ctx,
                                                                      base::http::ServerRequest request);

// POST on the state's LINE path with the 2 MiB body limit; once shutting
// down, 503 "shutting down".
void mount_line_webhook(base::http::Router& router, std::shared_ptr<const LineContext> ctx);

}  // namespace velmar::gateway::adapters::line
