// IP addresses and ranges as text: parsing, range membership and the
// canonical text form (what a client key or a log line shows). Asio does
// the reading; this header stays free of it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::base::net {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
// held as the IPv4 address it maps, so both spellings are one client.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  // Dotted quad, or compressed lower-case IPv6 ("2001:db8::1").
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// One end of a TCP connection. An IPv4-mapped IPv6 address is held as the
// IPv4 address it maps (see IpAddress).
struct TcpEndpoint {
  IpAddress address;
  std::uint16_t port = 0;
  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// An address in its usual text form: no brackets, no port. A zone ("%eth0")
// is accepted and dropped. nullopt for anything else.
std::optional<IpAddress> parse_ip(std::string_view text) noexcept;

// An address ("10.0.0.1", "::1") or a CIDR range ("10.0.0.0/8", "fd00::/8").
// Bits past the prefix may be set ("10.1.2.3/8" is 10.0.0.0/8).
class IpRange {
 public:
  static std::optional<IpRange> parse(std::string_view text) noexcept;
  // Whether `address` is in the range; an IPv4 range holds no IPv6 address
  // and the other way round.
  bool contains(const IpAddress& address) const noexcept;
  const IpAddress& network() const noexcept { return network_; }
  unsigned prefix() const noexcept { return prefix_; }

 private:
  IpAddress network_;
  unsigned prefix_ = 0;
};

}  // namespace velmar::base::net
