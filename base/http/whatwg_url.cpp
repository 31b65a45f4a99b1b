#include "base/http/whatwg_url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <limits>
#include <memory>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/text/utf8.hpp"

namespace velmar::base::http {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The schemes whose hosts are domains or addresses, with their default
// ports. ("file" is read as any other scheme: its host is taken as written.)
struct Special {
  std::string_view scheme;
  std::uint16_t port;
};
constexpr Special kSpecial[] = {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}};

const Special* special(std::string_view scheme) noexcept {
  for (const auto& s : kSpecial)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

bool unreserved_or_sub_delim(char c) noexcept {
  if (is_alpha(c) || is_digit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Appends `part` with every byte that RFC 3986 does not allow there
// percent-encoded, so that Boost.URL reads what the WHATWG rules let
// through (non-ASCII text, blanks, "^" and their kin). `extra` lists the
// delimiters the part may hold as they are.
void append_encoded(std::string& out, std::string_view part, std::string_view extra) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%' && i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2])) {
      out.push_back(c);
      continue;
    }
    if (c != '%' && (unreserved_or_sub_delim(c) || extra.find(c) != std::string_view::npos)) {
      out.push_back(c);
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

// A code point no host may hold (the WHATWG forbidden host code points);
// a domain may not hold "%", C0 controls or DEL either.
bool forbidden_host_byte(unsigned char c, bool domain) noexcept {
  if (std::string_view(" #/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) return true;
  if (c == 0 || c == '\t' || c == '\n' || c == '\r') return true;
  return domain && (c < 0x20 || c == '%' || c == 0x7F);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One part of a WHATWG IPv4 address: decimal, "0x" hex or "0" octal; an
// empty hex part is 0. nullopt when it is none of these or overflows.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned d = 0;
    if (radix == 16 && is_hex(c)) {
      d = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      d = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / radix) return std::nullopt;
    value = value * radix + d;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Whether the last label is a number, which makes the host an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

std::string parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) throw Error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) throw Error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) throw Error("invalid IPv4 address");
  const std::size_t n = numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) throw Error("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// "[" + the address compressed at its first longest run of zero pieces
// (two or more) + "]", hex in lower case, no dotted tail.
std::string serialise_ipv6(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  int compress = -1;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = static_cast<int>(i);
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && pieces[static_cast<std::size_t>(i)] == 0) continue;
    ignore_zero = false;
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

struct IdnaDeleter {
  void operator()(UIDNA* p) const noexcept { uidna_close(p); }
};

// The one UTS #46 mapper (immutable once built, so shared by every thread):
// nontransitional, with the bidi and joiner checks, without the STD3 rules.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaDeleter> idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaDeleter> p(
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &err));
    if (U_FAILURE(err)) p.reset();
    return p;
  }();
  return idna.get();
}

// The checks the WHATWG rules leave off: hyphen placement and DNS lengths.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::string domain_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  if (!idna || !text::is_valid_utf8(domain)) throw Error("invalid international domain name");
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~kIgnoredIdnaErrors) != 0) throw Error("invalid international domain name");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw Error("invalid international domain name");
}

// Where the authority, the path and the rest of a URL lie once the
// WHATWG-only forms ("http:host", "http:\\host", "\" in a path) are read.
struct Split {
  std::string scheme;
  const Special* special = nullptr;
  bool has_authority = false;
  std::string_view authority;
  std::string_view path;
  std::string_view tail;  // "?query#fragment", from its first delimiter
};

std::string strip_controls(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

Split split(std::string_view s) {
  Split r;
  std::size_t colon = 0;
  if (s.empty() || !is_alpha(s[0])) throw Error("relative URL without a base");
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  if (colon == s.size() || s[colon] != ':') throw Error("relative URL without a base");
  for (char c : s.substr(0, colon)) r.scheme.push_back(ascii_lower(c));
  r.special = special(r.scheme);
  std::string_view rest = s.substr(colon + 1);
  std::string_view stops = "/?#";
  if (r.special) {
    // Any run of slashes and backslashes leads to the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    r.has_authority = true;
    stops = "/\\?#";
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    r.has_authority = true;
  }
  if (r.has_authority) {
    const auto end = rest.find_first_of(stops);
    r.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const auto tail = rest.find_first_of("?#");
  r.path = rest.substr(0, tail);
  r.tail = tail == std::string_view::npos ? std::string_view() : rest.substr(tail);
  return r;
}

std::optional<std::uint16_t> parse_port(std::string_view port, const Special* sp) {
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) throw Error("invalid port");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) throw Error("invalid port");
  }
  if (sp && sp->port == value) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The authority's host (as written, brackets included) and port. Checks
// the brackets, an opaque host's forbidden code points (a domain's are
// checked after decoding) and the port.
struct Authority {
  std::string host;
  std::optional<std::uint16_t> port;
};

Authority read_authority(const Split& sp) {
  std::string_view auth = sp.authority;
  // The last "@" ends the user information, which is never sent on.
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  Authority a;
  std::string_view port_text;
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos || (close + 1 < auth.size() && auth[close + 1] != ':'))
      throw Error("invalid IPv6 address");
    a.host = std::string(auth.substr(0, close + 1));
    if (close + 1 < auth.size()) port_text = auth.substr(close + 2);
  } else {
    std::string_view host = auth;
    if (const auto c = auth.find(':'); c != std::string_view::npos) {
      host = auth.substr(0, c);
      port_text = auth.substr(c + 1);
    }
    if (host.empty() && sp.special) throw Error("empty host");
    if (!sp.special) {
      for (char c : host)
        if (forbidden_host_byte(static_cast<unsigned char>(c), false)) throw Error("invalid host");
    }
    append_encoded(a.host, host, "");
  }
  a.port = parse_port(port_text, sp.special);
  return a;
}

// What Boost.URL is given to split the path and the query: the scheme, a
// placeholder authority (the host is read above: Boost.URL 1.81 reads
// "127.0.0.1." as an address followed by a path) and the path and query
// with every byte that RFC 3986 does not allow percent-encoded. The
// fragment is never sent: it is left out.
std::string path_and_query_uri(const Split& sp) {
  std::string out = sp.scheme + (sp.has_authority ? "://h" : ":");
  std::string path(sp.path);
  if (sp.special)
    for (char& c : path)
      if (c == '\\') c = '/';
  append_encoded(out, path, ":@/");
  const auto query = sp.tail.substr(0, sp.tail.find('#'));
  if (!query.empty()) {
    out += '?';
    append_encoded(out, query.substr(1), ":@/?");
  }
  return out;
}

}  // namespace

std::string normalise_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') throw Error("invalid IPv6 address");
    auto parsed = boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    if (!parsed) throw Error("invalid IPv6 address");
    return serialise_ipv6(parsed->to_bytes());
  }
  const std::string decoded = percent_decode(host);
  if (decoded.empty()) throw Error("empty host");
  std::string ascii = domain_to_ascii(decoded);
  if (ascii.empty()) throw Error("empty host");
  for (char c : ascii)
    if (forbidden_host_byte(static_cast<unsigned char>(c), true)) throw Error("invalid host");
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

WhatwgUrl parse_whatwg_url(std::string_view text) {
  const std::string cleaned = strip_controls(text);
  const Split sp = split(cleaned);
  WhatwgUrl url;
  url.scheme = sp.scheme;
  if (sp.has_authority) {
    auto authority = read_authority(sp);
    url.port = authority.port;
    if (sp.special || (!authority.host.empty() && authority.host.front() == '[')) {
      url.host = normalise_host(authority.host);
    } else {
      url.host = std::move(authority.host);
    }
  }
  // The view Boost.URL returns points into this text.
  const std::string rest = path_and_query_uri(sp);
  auto parsed = boost::urls::parse_uri(rest);
  if (!parsed) throw Error("invalid URL: " + parsed.error().message());
  url.path.assign(parsed->encoded_path().data(), parsed->encoded_path().size());
  if (sp.special && url.path.empty()) url.path = "/";
  if (parsed->has_query()) url.query = std::string(parsed->encoded_query().data(), parsed->encoded_query().size());
  return url;
}

std::string WhatwgUrl::request_url() const {
  std::string out = scheme + "://" + host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  return out;
}

}  // namespace velmar::base::http
