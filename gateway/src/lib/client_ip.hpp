// The client address of a request (the console's attempt limiters, the
// Telegram source filter): the TCP peer's address, or, behind a trusted
// proxy, the client it forwarded for. The trusted ranges are read once per
// process by start-up and handed to every route that needs them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.hpp"
#include "base/net/ip.hpp"

namespace velmar::gateway::lib {

// Whether a header value holds only tab and the bytes 0x20 to 0x7E (the
// console and pairing routes read no other value).
bool visible_header_text(std::string_view value) noexcept;

// The proxies whose forwarding headers are believed. One per process, read
// once at start-up; tests build their own.
class TrustedProxies final {
 public:
  // 127.0.0.0/8 and ::1.
  static TrustedProxies loopback();
  // VELMAR_RUNTIME_TRUSTED_PROXIES: unset (or not valid text) trusts
  // loopback only; otherwise the list rule, each item an address or CIDR
  // range (an item that is neither is skipped with a warning); an empty
  // list trusts no proxy.
  static TrustedProxies parse(std::optional<std::string_view> value);
  static TrustedProxies from_env();

  bool trusted(const base::net::IpAddress& address) const noexcept;
  std::size_t size() const noexcept { return ranges_.size(); }

 private:
  std::vector<base::net::IpRange> ranges_;
};

// The client key: the peer address in canonical text, unless the peer is a
// trusted proxy; then the right-most "x-forwarded-for" item that is not a
// trusted proxy (when it is an address), else a valid "x-real-ip", else the
// peer. Header values with bytes outside tab and 0x20-0x7E are not read.
std::string client_ip(const TrustedProxies& trusted, std::string_view peer,
                      const std::vector<base::http::Header>& headers);

}  // namespace velmar::gateway::lib
