#include "base/net/ip.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace velmar::base::net {

namespace {

namespace ip = boost::asio::ip;

IpAddress from_asio(const ip::address& a) {
  IpAddress out;
  if (a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped())) {
    const auto v4 = a.is_v4() ? a.to_v4() : ip::make_address_v4(ip::v4_mapped, a.to_v6());
    const auto b = v4.to_bytes();
    for (std::size_t i = 0; i < 4; ++i) out.bytes[i] = b[i];
    return out;
  }
  out.v6 = true;
  const auto b = a.to_v6().to_bytes();
  for (std::size_t i = 0; i < 16; ++i) out.bytes[i] = b[i];
  return out;
}

}  // namespace

std::string IpAddress::to_string() const {
  if (!v6) {
    ip::address_v4::bytes_type b{bytes[0], bytes[1], bytes[2], bytes[3]};
    return ip::address_v4(b).to_string();
  }
  ip::address_v6::bytes_type b;
  for (std::size_t i = 0; i < 16; ++i) b[i] = bytes[i];
  return ip::address_v6(b).to_string();
}

std::optional<IpAddress> parse_ip(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return std::nullopt;
  boost::system::error_code ec;
  const std::string s(text);
  // A zone is allowed only on IPv6 text; Asio reads it, the key drops it.
  const auto a = ip::make_address(s, ec);
  if (ec) return std::nullopt;
  return from_asio(a);
}

std::optional<IpRange> IpRange::parse(std::string_view text) noexcept {
  const auto slash = text.find('/');
  auto address = parse_ip(text.substr(0, slash));
  if (!address) return std::nullopt;
  // "::ffff:10.0.0.0/104" is not an IPv4 range: refuse mapped text with a prefix.
  const unsigned bits = address->v6 ? 128 : 32;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    for (const char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (prefix > bits) return std::nullopt;
    if (!address->v6 && text.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  IpRange r;
  r.prefix_ = prefix;
  r.network_ = *address;
  // Clear the host bits.
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned first = i * 8;
    if (first >= prefix) {
      r.network_.bytes[i] = 0;
    } else if (first + 8 > prefix) {
      r.network_.bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - (prefix - first)));
    }
  }
  return r;
}

bool IpRange::contains(const IpAddress& address) const noexcept {
  if (address.v6 != network_.v6) return false;
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned first = i * 8;
    if (first >= prefix_) return true;
    std::uint8_t mask = 0xFF;
    if (first + 8 > prefix_) mask = static_cast<std::uint8_t>(0xFF << (8 - (prefix_ - first)));
    if ((address.bytes[i] & mask) != network_.bytes[i]) return false;
  }
  return true;
}

}  // namespace velmar::base::net
