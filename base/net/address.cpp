/*
 * Parses a "host:port" text into a ListenAddress and tells whether such an address is loopback.
 * The host is sorted into IPv6 (in brackets), IPv4 or name and checked first, then the port; the
 * first problem found is thrown as an AddressError that quotes the whole text. IP hosts are stored
 * as the address library prints them, and is_loopback() relies on that by parsing them again.
 */
#include "base/net/address.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/text/unicode.hpp"

namespace velmar::base::net {
namespace {

[[noreturn]] void fail(std::string_view text, std::string_view why) {
  throw AddressError(fmt::format("invalid listen address \"{}\": {}", text, why));
}

std::uint16_t parse_port(std::string_view text, std::string_view port) {
  if (port.empty()) fail(text, "the port is missing");
  // Checked first because from_chars would stop quietly at a stray character; "+80" and "0x50" end
  // here.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    fail(text, "the port is not a decimal number");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // "65536" fits in value but exceeds the limit, while a much longer number sets ec. Port 0 is
  // accepted.
  if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    fail(text, "the port is out of range (0 to 65535)");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// IPv6 needs the brackets to keep its own colons apart from the one before the port;
// parse_listen_address() expects the same form.
std::string ListenAddress::to_string() const {
  if (kind == Kind::Ipv6) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

ListenAddress parse_listen_address(std::string_view text) {
  if (text.empty()) fail(text, "it is empty");
  ListenAddress out;
  std::string_view host;
  std::string_view port;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) fail(text, "the \"[\" of the IPv6 address is not closed");
    // For "[::1]:8080", close is 4, so host is "::1", rest is ":8080" and port is "8080".
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') fail(text, "expected \":port\" after the IPv6 address");
    port = rest.substr(1);
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec || host.empty()) fail(text, "the text in brackets is not an IPv6 address");
    out.kind = ListenAddress::Kind::Ipv6;
    out.host = addr.to_string();
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) fail(text, "expected \"host:port\"");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty()) fail(text, "the host is missing");
    // The split was at the last colon, so "::1:8080" arrives here with host "::1".
    if (host.find(':') != std::string_view::npos) {
      fail(text, "an IPv6 address must be written in brackets, as in \"[::1]:8080\"");
    }
    const bool dotted = std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (dotted) {
      boost::system::error_code ec;
      auto addr = boost::asio::ip::make_address_v4(std::string(host), ec);
      if (ec) fail(text, "the host is not a valid IPv4 address");
      out.kind = ListenAddress::Kind::Ipv4;
      out.host = addr.to_string();
    } else {
      const bool name_chars = std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
      });
      if (!name_chars || host.front() == '.' || host.front() == '-' || host.size() > 253) {
        fail(text, "the host is not a valid host name");
      }
      out.kind = ListenAddress::Kind::Name;
      out.host = std::string(host);
    }
  }
  out.port = parse_port(text, port);
  return out;
}

// Names are not resolved: "localhost" in any case is the one that counts. The make_address calls
// throw on a malformed host, so an address not built by parse_listen_address() needs a valid one.
bool is_loopback(const ListenAddress& address) {
  switch (address.kind) {
    case ListenAddress::Kind::Name:
      return text::ascii_iequals(address.host, "localhost");
    case ListenAddress::Kind::Ipv4:
      return boost::asio::ip::make_address_v4(address.host).is_loopback();
    case ListenAddress::Kind::Ipv6:
      return boost::asio::ip::make_address_v6(address.host).is_loopback();
  }
  return false;
}

}  // namespace velmar::base::net
