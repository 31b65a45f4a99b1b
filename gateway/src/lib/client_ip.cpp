/*
 * Works out which address a request is attributed to, starting from the TCP peer and stepping back
 * through proxies it trusts. `TrustedProxies` is a list of ranges built once by `loopback` or
 * `parse`; `client_ip` asks it about the peer first and then about each forwarded hop. The headers
 * are consulted only after the peer has matched a range, so what an untrusted peer writes in them
 * has no effect.
 */
#include "gateway/src/lib/client_ip.hpp"

#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"

namespace velmar::gateway::lib {

namespace {

using base::net::IpAddress;
using base::net::parse_ip;

// An item of "x-forwarded-for": an address, an IPv4 address with a port,
// or a bracketed IPv6 address with or without a port.
std::optional<IpAddress> forwarded_address(std::string_view item) {
  // For "[2001:db8::1]:443" the bracket closes at index 12, so the 11 characters between are
  // parsed. The port text is dropped unchecked, but anything other than a colon after the bracket
  // rejects the item.
  if (!item.empty() && item.front() == '[') {
    const auto close = item.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = item.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    return parse_ip(item.substr(1, close - 1));
  }
  if (const auto colon = item.find(':'); colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos) {
    auto a = parse_ip(item.substr(0, colon));
    if (a && a->v6) return std::nullopt;
    return a;
  }
  return parse_ip(item);
}

}  // namespace

bool visible_header_text(std::string_view value) noexcept {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

TrustedProxies TrustedProxies::loopback() {
  TrustedProxies t;
  t.ranges_.push_back(*base::net::IpRange::parse("127.0.0.0/8"));
  t.ranges_.push_back(*base::net::IpRange::parse("::1"));
  return t;
}

TrustedProxies TrustedProxies::parse(std::optional<std::string_view> value) {
  if (!value) return loopback();
  TrustedProxies t;
  // A value whose items all fail to parse leaves no ranges; it does not fall back to loopback.
  for (const auto& item : base::text::split_list(*value)) {
    if (auto r = base::net::IpRange::parse(item)) {
      t.ranges_.push_back(*r);
    } else {
      VLOG_WARN("velmar_gateway",
                "VELMAR_RUNTIME_TRUSTED_PROXIES has an item that is not an IP address or range; it is ignored",
                base::log::kv("item", item));
    }
  }
  return t;
}

TrustedProxies TrustedProxies::from_env() {
  const auto value = base::text::env_var("VELMAR_RUNTIME_TRUSTED_PROXIES");
  return parse(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

bool TrustedProxies::trusted(const IpAddress& address) const noexcept {
  for (const auto& r : ranges_) {
    if (r.contains(address)) return true;
  }
  return false;
}

std::string client_ip(const TrustedProxies& trusted, std::string_view peer,
                      const std::vector<base::http::Header>& headers) {
  const auto peer_ip = parse_ip(peer);
  const std::string p = peer_ip ? peer_ip->to_string() : std::string(peer);
  if (!peer_ip || !trusted.trusted(*peer_ip)) return p;

  bool any = false;
  bool readable = true;
  std::string joined;
  // Repeated header lines are joined in arrival order, so the right-most item comes from the last
  // line. One unreadable line rules out the whole chain, not just its own items.
  for (const auto& h : headers) {
    if (!base::text::ascii_iequals(h.name, "x-forwarded-for")) continue;
    if (!visible_header_text(h.value)) readable = false;
    if (any) joined.push_back(',');
    joined += h.value;
    any = true;
  }
  if (any && readable) {
    std::vector<std::string_view> items;
    std::string_view rest = joined;
    for (;;) {
      const auto comma = rest.find(',');
      items.push_back(base::text::trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      const auto a = forwarded_address(*it);
      if (a && trusted.trusted(*a)) continue;
      return a ? a->to_string() : p;
    }
  }
  for (const auto& h : headers) {
    if (!base::text::ascii_iequals(h.name, "x-real-ip")) continue;
    if (visible_header_text(h.value)) {
      if (const auto a = parse_ip(base::text::trim(h.value))) return a->to_string();
    }
    // Only the first "x-real-ip" line counts, even when it is unusable.
    break;
  }
  return p;
}

}  // namespace velmar::gateway::lib
