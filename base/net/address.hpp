// Listen addresses: "host:port" texts as operators write them ("0.0.0.0:8080",
// "[::1]:9000", "localhost:8080"), parsed once into host and port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace velmar::base::net {

// A listen address text that cannot be used; the message names the text and
// what is wrong with it.
class AddressError : public Error {
 public:
  using Error::Error;
};

struct ListenAddress {
  enum class Kind { Ipv4, Ipv6, Name };
  Kind kind = Kind::Ipv4;
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;

  // "host:port", IPv6 literals in brackets.
  std::string to_string() const;
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// Parses "IPv4:port", "[IPv6]:port" or "name:port". Port 0 asks the system for
// a free port. An IPv6 literal must be bracketed (":" also separates the
// port); a name may hold letters, digits, "-" and "." only. Throws AddressError.
ListenAddress parse_listen_address(std::string_view text);

// Whether the host only reaches this machine: "localhost" in any case, any
// 127.x.y.z address, or ::1.
bool is_loopback(const ListenAddress& address);

}  // namespace velmar::base::net
