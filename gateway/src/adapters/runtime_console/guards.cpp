/*
 * Turns raw request headers into the checks and answers that the console routes share. The readers
 * take the forwarded scheme, the host and the session cookies from the headers, and treat a value
 * that fails visible_header_text as absent. authorize_write joins them into one gate that yields
 * either the live session or the error to send. The rest builds responses: JSON errors, the
 * session cookie and the protective headers. Nothing here keeps state; sessions live in the
 * RuntimeConsole passed in.
 */
#include "gateway/src/adapters/runtime_console/guards.hpp"

#include <algorithm>

#include "base/crypto/random.hpp"
#include "base/text/unicode.hpp"
#include "gateway/src/lib/client_ip.hpp"

namespace velmar::gateway::adapters::runtime_console {

using lib::visible_header_text;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::http::ServerResponse error_response(const ApiError& error) {
  std::string body = "{\"error\":\"";
  body += error.code;  // a fixed word of the console, never outside text
  body += "\"}";
  return base::http::ServerResponse::json(error.status, std::move(body));
}

bool forwarded_https(const std::vector<Header>& headers) {
  const auto v = base::http::find_header(headers, "x-forwarded-proto");
  if (!v || !visible_header_text(*v)) return false;
  // Proxies may append to this header, so only the first element counts: "HTTPS, http" gives true.
  // Without a comma, find returns npos and substr keeps the whole value.
  return base::text::ascii_iequals(base::text::trim(v->substr(0, v->find(','))), "https");
}

std::optional<std::string> request_host(const std::vector<Header>& headers) {
  auto v = base::http::find_header(headers, "x-forwarded-host");
  if (!v) v = base::http::find_header(headers, "host");
  if (!v || !visible_header_text(*v)) return std::nullopt;
  const auto host = base::text::trim(v->substr(0, v->find(',')));
  // An empty first element, as in ", b.example", gives no host at all; it does not fall back to
  // Host.
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

bool same_origin(const std::vector<Header>& headers) {
  const auto host = request_host(headers);
  if (!host) return false;
  auto v = base::http::find_header(headers, "origin");
  if (!v) v = base::http::find_header(headers, "referer");
  if (!v || !visible_header_text(*v)) return false;
  const auto sep = v->find("://");
  // An Origin of "null" has no "://" and is refused here.
  if (sep == std::string_view::npos) return false;
  auto authority = v->substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return ascii_lower(authority) == *host;
}

std::vector<std::string> session_tokens(const std::vector<Header>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (!base::text::ascii_iequals(h.name, "cookie") || !visible_header_text(h.value)) continue;
    std::string_view rest = h.value;
    for (;;) {
      const auto semi = rest.find(';');
      const auto piece = base::text::trim(rest.substr(0, semi));
      // Splits at the first "=", so a value that itself contains "=" stays whole.
      if (const auto eq = piece.find('='); eq != std::string_view::npos) {
        const auto name = piece.substr(0, eq);
        const auto value = piece.substr(eq + 1);
        // Collects every match under either name, in header order, because a browser may send
        // several and a stale one must not hide a live one.
        if ((name == kCookieName || name == kSecureCookieName) && !value.empty()) out.emplace_back(value);
      }
      if (semi == std::string_view::npos) break;
      rest = rest.substr(semi + 1);
    }
  }
  return out;
}

std::string session_cookie(const std::vector<Header>& headers, std::string_view token, std::uint64_t lifetime_secs) {
  const bool https = forwarded_https(headers);
  // The name depends on the scheme, so a cookie is replaced or expired (lifetime 0) only by a
  // response that sees the same forwarded scheme.
  std::string out(https ? kSecureCookieName : kCookieName);
  out += '=';
  out += token;
  out += "; Path=/; HttpOnly; SameSite=Strict; Max-Age=";
  out += std::to_string(lifetime_secs);
  if (https) out += "; Secure";
  return out;
}

std::variant<SessionInfo, ApiError> authorize_write(RuntimeConsole& console, const std::vector<Header>& headers) {
  if (!same_origin(headers)) return ApiError{"cross_origin", 403};
  // This lookup also marks the session used, even if the CSRF check below then fails.
  auto info = console.session(headers);
  if (!info) return ApiError{"login_required", 401};
  std::string_view presented;
  if (const auto v = base::http::find_header(headers, "x-csrf-token"); v && visible_header_text(*v)) presented = *v;
  // Constant time, so that timing does not show how much of a guessed token matched. A missing
  // header is compared as an empty string.
  if (!base::crypto::constant_time_equal(base::crypto::ByteView(presented.data(), presented.size()),
                                         base::crypto::ByteView(info->csrf_token.data(), info->csrf_token.size()))) {
    return ApiError{"csrf", 403};
  }
  return std::move(*info);
}

void set_header(base::http::ServerResponse& response, std::string_view name, std::string value) {
  auto& hs = response.headers;
  // Removes every earlier spelling of the name, so exactly one value remains after the append.
  hs.erase(std::remove_if(hs.begin(), hs.end(), [&](const Header& h) { return base::text::ascii_iequals(h.name, name); }),
           hs.end());
  hs.push_back(Header{std::string(name), std::move(value)});
}

void no_store(base::http::ServerResponse& response) {
  set_header(response, "cache-control", "no-store");
  set_header(response, "content-security-policy", "default-src 'self'; frame-ancestors 'none'");
  set_header(response, "x-frame-options", "DENY");
  set_header(response, "referrer-policy", "no-referrer");
  set_header(response, "x-content-type-options", "nosniff");
}

base::http::ServerResponse shutting_down_response() { return base::http::ServerResponse::text(503, "shutting down"); }

}  // namespace velmar::gateway::adapters::runtime_console
