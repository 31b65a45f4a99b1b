/*
 * Turns a request into AWS Signature Version 4 authentication, either as extra headers or as query
 * parameters on a link. Both routes check their inputs, then meet in canonicalize, which builds
 * one text from method, path, query, headers and payload hash, and signs its digest. The service
 * rebuilds that text from what it receives, so both sides must arrive at the same bytes; this is
 * why so much of the code is about normal forms. Nothing is kept between calls, and the signing
 * time comes in with the params.
 */
#include "base/aws/sigv4.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/text/uri.hpp"

namespace velmar::base::aws {
namespace {

// Views into the URL passed to split_url, so that string must outlive this struct.
struct UrlParts {
  std::string_view scheme;
  std::string_view authority;  // host[:port], userinfo removed
  std::string_view path;
  std::string_view query;
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) throw SigningError("cannot sign: the address has no scheme");
  parts.scheme = url.substr(0, colon);
  auto rest = url.substr(colon + 3);
  // The fragment goes first, since it is not sent to the server and may itself contain "/", "?" or
  // "@".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  parts.authority = rest.substr(0, end);
  if (auto at = parts.authority.rfind('@'); at != std::string_view::npos) parts.authority.remove_prefix(at + 1);
  if (parts.authority.empty()) throw SigningError("cannot sign: the address has no host");
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  auto q = rest.find('?');
  parts.path = rest.substr(0, q);
  if (q != std::string_view::npos) parts.query = rest.substr(q + 1);
  return parts;
}

// The cast matters: std::tolower is undefined for negative values, which a plain char above 127
// can be.
char lower_ascii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

// The Host header a client sends for this authority: default ports are left out.
std::string host_header(const UrlParts& u) {
  // A colon with "]" after it belongs to an IPv6 literal, not to a port: "[::1]" is kept whole,
  // while "[::1]:443" under https becomes "[::1]".
  std::string_view a = u.authority;
  auto colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(']', colon) == std::string_view::npos) {
    auto port = a.substr(colon + 1);
    std::string scheme = to_lower(u.scheme);
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) a = a.substr(0, colon);
  }
  return to_lower(a);
}

// For a service other than S3, "/a//b/./../c/" leaves the segments a and c and yields "/a/c/". A
// ".." at the root has nothing to pop and is ignored.
std::string canonical_uri(std::string_view path, bool s3) {
  if (path.empty()) return "/";
  if (s3) return std::string(path);
  // Other services: drop empty and "." segments, resolve "..", encode again.
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // The bound is inclusive so that a path ending in "/" gets one last, empty segment, after which
  // the loop breaks.
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    auto seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string normal = path.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) normal += '/';
    normal += segments[i];
  }
  // The split loses a trailing slash, so it is put back; with no segments left, the leading "/"
  // already stands for the whole path.
  if (!segments.empty() && path.back() == '/') normal += '/';
  return text::uri_encode(normal, true);
}

// Gives the query its one signed form: "b=2&a&&a=1" becomes "a=&a=1&b=2". Empty items vanish and a
// name without "=" gets an empty value.
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t pos = 0;
  while (pos < query.size()) {
    auto amp = query.find('&', pos);
    auto item = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() : amp + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    // Decoding before encoding brings different spellings of the same character to one form and
    // keeps existing escapes from being encoded twice.
    auto key = text::uri_encode(text::uri_decode(item.substr(0, eq)), false);
    // A signature cannot cover itself, so one already on the URL is left out.
    if (key == "X-Amz-Signature") continue;
    auto value = eq == std::string_view::npos ? std::string{} : text::uri_encode(text::uri_decode(item.substr(eq + 1)), false);
    params.emplace_back(std::move(key), std::move(value));
  }
  // Sorting happens after encoding because the order is defined on the encoded names, with the
  // value deciding between equal names.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// Headers that clients and proxies add or rewrite on the way; signing them
// would make a correct request fail.
bool unsignable(std::string_view lower_name) {
  // The names must be lower case, as the lookup compares exactly. The array size has to follow the
  // list: with too few entries the rest would be empty views, which match an empty name.
  static constexpr std::array<std::string_view, 17> names = {
      "authorization", "cache-control", "connection", "expect", "from", "keep-alive", "max-forwards",
      "pragma", "referer", "te", "trailer", "transfer-encoding", "upgrade", "user-agent", "x-amzn-trace-id",
      "content-length", "proxy-authorization"};
  // content-length is left to the transport: a streamed body may not know it.
  return std::find(names.begin(), names.end(), lower_name) != names.end();
}

// Runs of whitespace become one space and the ends are trimmed: "  a   b " gives "a b". A space is
// written only when another character follows, so a trailing run never reaches the output.
std::string trim_all(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// For example "20240102/us-east-1/s3/aws4_request". The same scope must appear in the string to
// sign and in the credential field, so both are built here.
std::string credential_scope(std::string_view date, const SigningParams& p) {
  return fmt::format("{}/{}/{}/aws4_request", date, p.region, p.service);
}

// The signing key is a chain of HMACs in which each raw digest is the key of the next, over date,
// region, service and a fixed ending. The order and values must match credential_scope, or the
// service derives another key.
std::string signature_for(std::string_view string_to_sign, std::string_view date, const Credentials& c,
                          const SigningParams& p) {
  std::string secret = "AWS4" + c.secret_access_key.expose();
  auto k_date = crypto::hmac_sha256(secret, date);
  std::fill(secret.begin(), secret.end(), '\0');
  auto k_region = crypto::hmac_sha256(k_date, p.region);
  auto k_service = crypto::hmac_sha256(k_region, p.service);
  auto k_signing = crypto::hmac_sha256(k_service, "aws4_request");
  return crypto::hex_encode(crypto::hmac_sha256(k_signing, string_to_sign));
}

// A missing session token is no error here, because long-term keys have none.
void check_params(const Credentials& c, const SigningParams& p) {
  if (c.access_key_id.empty() || c.secret_access_key.empty())
    throw SigningError("cannot sign: the credentials are incomplete");
  if (p.service.empty()) throw SigningError("cannot sign: no service name");
  if (p.region.empty()) throw SigningError("cannot sign: no region");
}

}  // namespace

std::string payload_sha256(std::string_view body) { return crypto::sha256_hex(body); }

namespace detail {

std::string amz_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The time is taken in UTC, as the "Z" in the format promises. The text, such as
  // "20240102T030405Z", is 16 characters plus the terminator, and its first 8 are the date of the
  // credential scope.
  gmtime_r(&secs, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Expects payload_hash and amz_date ready made, and does not check the credentials; sign_headers
// and presign_url do that first.
Canonical canonicalize(std::string_view method, std::string_view url, const std::vector<http::Header>& headers,
                       std::string_view payload_hash, std::string_view amz_date, const Credentials& credentials,
                       const SigningParams& params) {
  auto u = split_url(url);
  std::vector<std::pair<std::string, std::string>> canon;
  canon.reserve(headers.size() + 1);
  bool have_host = false;
  for (const auto& h : headers) {
    auto name = to_lower(h.name);
    if (unsignable(name)) continue;
    if (name == "host") have_host = true;
    auto value = trim_all(h.value);
    // Repeated headers fold into one entry in the order given: "X-A: 1" and "x-a: 2" are signed as
    // "x-a:1,2".
    auto it = std::find_if(canon.begin(), canon.end(), [&](const auto& e) { return e.first == name; });
    if (it != canon.end()) {
      it->second += ',';
      it->second += value;
    } else {
      canon.emplace_back(std::move(name), std::move(value));
    }
  }
  // The host must be covered by the signature, so it is derived from the URL when the caller gave
  // no such header.
  if (!have_host) canon.emplace_back("host", host_header(u));
  std::stable_sort(canon.begin(), canon.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Canonical out;
  std::string& r = out.request;
  r.reserve(256 + url.size());
  r.append(method).append("\n");
  r.append(canonical_uri(u.path, params.service == "s3")).append("\n");
  r.append(canonical_query(u.query)).append("\n");
  // Each header line ends in a newline and one more follows the block, so an empty line separates
  // the headers from the list of their names.
  for (const auto& [k, v] : canon) r.append(k).append(":").append(v).append("\n");
  r.append("\n");
  // Built from the same sorted entries as the header lines above, so the names and the lines
  // cannot drift apart.
  for (const auto& [k, v] : canon) {
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += k;
  }
  r.append(out.signed_headers).append("\n").append(payload_hash);

  // Cutting the date out of the full timestamp keeps the scope and the timestamp on the same day,
  // even around midnight.
  auto date = amz_date.substr(0, 8);
  out.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, credential_scope(date, params),
                                   crypto::sha256_hex(r));
  out.signature = signature_for(out.string_to_sign, date, credentials, params);
  return out;
}

}  // namespace detail

// The authorization header is added last because it carries the signature over the others. A
// caller's own authorization header does not disturb it, since canonicalize skips that name.
std::vector<http::Header> sign_headers(std::string_view method, std::string_view url,
                                       const std::vector<http::Header>& headers, std::string_view body,
                                       const Credentials& credentials, const SigningParams& params) {
  check_params(credentials, params);
  const std::string payload = params.payload_hash.empty() ? payload_sha256(body) : params.payload_hash;
  const std::string date = detail::amz_date(params.time);

  std::vector<http::Header> produced;
  produced.push_back({"x-amz-date", date});
  if (!credentials.session_token.empty()) produced.push_back({"x-amz-security-token", credentials.session_token.expose()});
  if (params.content_sha256_header) produced.push_back({"x-amz-content-sha256", payload});

  std::vector<http::Header> all;
  all.reserve(headers.size() + produced.size());
  // Left in, an old copy would be folded with the new value into "old,new" by canonicalize and the
  // signature would not match.
  for (const auto& h : headers) {
    auto name = to_lower(h.name);
    // The produced values win over stale copies the caller may have left.
    if (name == "x-amz-security-token" || name == "x-amz-content-sha256" || name == "x-amz-date") continue;
    all.push_back(h);
  }
  all.insert(all.end(), produced.begin(), produced.end());

  auto c = detail::canonicalize(method, url, all, payload, date, credentials, params);
  produced.push_back({"authorization",
                      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                  credentials.access_key_id, credential_scope(std::string_view(date).substr(0, 8), params),
                                  c.signed_headers, c.signature)});
  return produced;
}

// Can be called again on the same request, as a retry does: the headers of the earlier signature
// are replaced, not piled up. When body_view is set, it is hashed instead of body.
void sign_request(http::Request& request, const Credentials& credentials, const SigningParams& params) {
  std::string_view body = request.body_view ? std::string_view(request.body_view->data(), request.body_view->size())
                                            : std::string_view(request.body);
  auto produced = sign_headers(request.method, request.url, request.headers, body, credentials, params);
  // Removal waits until signing has succeeded, so a SigningError leaves the request as it was. It
  // also drops an old session token when the new credentials have none.
  std::erase_if(request.headers, [](const http::Header& h) {
    auto n = to_lower(h.name);
    return n == "x-amz-security-token" || n == "x-amz-content-sha256" || n == "x-amz-date" || n == "authorization";
  });
  for (auto& h : produced) request.headers.push_back(std::move(h));
}

// Unlike sign_headers, an empty payload_hash here means an unsigned payload, since the body is not
// known when the link is made.
std::string presign_url(std::string_view method, std::string_view url, std::chrono::seconds expires,
                        const Credentials& credentials, const SigningParams& params,
                        const std::vector<http::Header>& headers) {
  check_params(credentials, params);
  if (expires.count() < 1 || expires.count() > kMaxPresignSeconds)
    throw SigningError(fmt::format("cannot presign: the expiry must be 1 to {} seconds, not {}", kMaxPresignSeconds,
                                   expires.count()));
  auto u = split_url(url);
  const std::string date = detail::amz_date(params.time);
  const std::string payload = params.payload_hash.empty() ? std::string(kUnsignedPayload) : params.payload_hash;

  // Signed headers are host plus whatever the caller will send with the link.
  std::vector<std::string> names;
  // This repeats the filtering, lower-casing, deduplication and sorting of canonicalize on
  // purpose. The list is itself a signed query parameter, so it must exist before canonicalize
  // runs and equal the list produced there.
  bool have_host = false;
  for (const auto& h : headers) {
    auto n = to_lower(h.name);
    if (unsignable(n)) continue;
    if (n == "host") have_host = true;
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  if (!have_host) names.push_back("host");
  std::sort(names.begin(), names.end());
  std::string signed_list;
  for (const auto& n : names) signed_list += (signed_list.empty() ? "" : ";") + n;

  std::string query(u.query);
  // Only the value is encoded; the names passed below need no escaping. For instance, the slashes
  // of the credential scope are escaped.
  auto add = [&query](std::string_view k, std::string_view v) {
    if (!query.empty()) query += '&';
    query += k;
    query += '=';
    query += text::uri_encode(v, false);
  };
  add("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  add("X-Amz-Credential",
      fmt::format("{}/{}", credentials.access_key_id, credential_scope(std::string_view(date).substr(0, 8), params)));
  add("X-Amz-Date", date);
  add("X-Amz-Expires", std::to_string(expires.count()));
  if (!credentials.session_token.empty()) add("X-Amz-Security-Token", credentials.session_token.expose());
  add("X-Amz-SignedHeaders", signed_list);

  // The signature has to cover the X-Amz parameters, so the URL is put together with them before
  // it is canonicalized. An empty path is written as "/" in both this URL and the returned one.
  std::string rebuilt = fmt::format("{}://{}{}?{}", u.scheme, u.authority, u.path.empty() ? "/" : u.path, query);
  auto c = detail::canonicalize(method, rebuilt, headers, payload, date, credentials, params);
  // The link carries the sorted, re-encoded query that was signed, with the signature appended
  // after it.
  return fmt::format("{}://{}{}?{}&X-Amz-Signature={}", u.scheme, u.authority, u.path.empty() ? "/" : u.path,
                     canonical_query(query), c.signature);
}

}  // namespace velmar::base::aws
