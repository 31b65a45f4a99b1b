// What every console route shares: the error answer, the proxy headers that
// tell the scheme and host, the same-origin and CSRF checks, the session
// cookie and the five security headers.
//
// The server speaks plain HTTP; a request is HTTPS only when a proxy in
// front says so in "x-forwarded-proto". Header values with bytes outside
// tab and 0x20-0x7E are never read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/http/server.hpp"
#include "gateway/src/adapters/runtime_console/console.hpp"

namespace velmar::gateway::adapters::runtime_console {

inline constexpr std::string_view kSecureCookieName = "__Host-tarkel_console";
inline constexpr std::string_view kCookieName = "tarkel_console";
inline constexpr std::uint64_t kCookieLifetimeSecs = 604800;
inline constexpr std::size_t kBodyLimit = 16384;

struct ApiError {
  std::string_view code;
  int status = 0;
  bool operator==(const ApiError&) const = default;
};

// The status with {"error": code}, "application/json".
base::http::ServerResponse error_response(const ApiError& error);

bool forwarded_https(const std::vector<Header>& headers);
// "x-forwarded-host" (when present, even unreadable) else "host": the text
// before the first ",", trimmed, in ASCII lower case.
std::optional<std::string> request_host(const std::vector<Header>& headers);
// The authority of "origin" (else "referer") equals the request host.
bool same_origin(const std::vector<Header>& headers);

// The values of this console's cookies (either name), in order.
std::vector<std::string> session_tokens(const std::vector<Header>& headers);
std::string session_cookie(const std::vector<Header>& headers, std::string_view token, std::uint64_t lifetime_secs);

// Same origin, then a live session, then "x-csrf-token" equal to its CSRF
// token (compared without an early exit).
std::variant<SessionInfo, ApiError> authorize_write(RuntimeConsole& console, const std::vector<Header>& headers);

// Sets "cache-control: no-store" and the content-security, frame, referrer
// and content-type-options headers, replacing earlier values.
void no_store(base::http::ServerResponse& response);

// ASCII letters in lower case, every other byte as it is.
std::string ascii_lower(std::string_view text);

// Replaces every header of that name by one with the value.
void set_header(base::http::ServerResponse& response, std::string_view name, std::string value);

// 503 "shutting down" (text), the first answer of every console route once
// the server is stopping.
base::http::ServerResponse shutting_down_response();

}  // namespace velmar::gateway::adapters::runtime_console
