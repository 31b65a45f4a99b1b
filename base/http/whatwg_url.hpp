// An absolute URL read by the WHATWG URL rules as far as its host goes: the
// host a browser (or Node's `URL`) would contact, whatever a backslash, an
// upper-case letter, a percent escape, a non-ASCII label or another IPv4
// notation makes of it. The scheme (compared without regard to ASCII case)
// and the authority are split here, where the WHATWG rules differ from
// RFC 3986 (slashes and backslashes, the last "@"); Boost.URL splits and
// checks the path and the query. The host is percent-decoded, mapped by
// IDNA UTS #46 (nontransitional, through ICU), lower-cased, an IPv4 host in
// any WHATWG form (one to four parts, decimal, octal or hex) written in
// dotted decimal, an IPv6 host compressed in brackets. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::base::http {

struct WhatwgUrl {
  std::string scheme;                 // lower case, without ":"
  std::optional<std::string> host;    // normalised; absent when the URL has no authority
  std::optional<std::uint16_t> port;  // absent when none is given or it is the scheme's default
  std::string path;                   // percent-encoded as sent; "/" at least for http(s)
  std::optional<std::string> query;   // percent-encoded, without "?"

  // scheme "://" host [":" port] path ["?" query], the user information and
  // the fragment left out: the URL a client should contact. Needs a host.
  std::string request_url() const;
};

// Throws base::Error with the reason: "relative URL without a base" (no
// scheme), "empty host", "invalid host" (a forbidden code point),
// "invalid international domain name", "invalid IPv4 address",
// "invalid IPv6 address", "invalid port" or "invalid URL: {why}".
WhatwgUrl parse_whatwg_url(std::string_view text);

// The host part of a URL of a special scheme ("http", "https", "ws", "wss",
// "ftp"), as written between the authority's "@" and its port, normalised
// as above. Throws base::Error with the texts above.
std::string normalise_host(std::string_view host);

}  // namespace velmar::base::http
