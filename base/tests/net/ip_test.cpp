/*
 * Checks address parsing and range membership through tables of texts. parse_ip turns each
 * spelling into one canonical value, where an IPv4-mapped address becomes plain IPv4, and contains
 * is then asked about that value. The membership rows with mapped text therefore rest on the
 * mapping that the first test checks.
 */
#include "base/net/ip.hpp"

#include <gtest/gtest.h>

namespace velmar::base::net {
namespace {

TEST(IpAddress, ParsesAndWritesTheCanonicalForm) {
  struct Case {
    const char* in;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},                  // long form compressed
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},     // lower case
      {"::ffff:127.0.0.1", "127.0.0.1"},           // a mapped address is its IPv4
      {"::FFFF:7f00:1", "127.0.0.1"},
      {"fe80::1%eth0", "fe80::1"},                 // the zone is dropped
      {"", nullptr},
      {"[::1]", nullptr},                          // brackets belong to a host:port text
      {"203.0.113.7:80", nullptr},
      {"example.com", nullptr},
      {"1.2.3", nullptr},
      {"256.1.1.1", nullptr},
      {" 1.2.3.4", nullptr},
  };
  for (const auto& c : cases) {
    const auto a = parse_ip(c.in);
    if (!c.canonical) {
      EXPECT_FALSE(a) << c.in;
    } else {
      // Fatal, because the next line dereferences the result; later rows are then not run.
      ASSERT_TRUE(a) << c.in;
      EXPECT_EQ(a->to_string(), c.canonical) << c.in;
    }
  }
  // Compares the parsed values, not their texts: the two spellings must be equal as addresses.
  EXPECT_EQ(parse_ip("::ffff:10.0.0.1"), parse_ip("10.0.0.1"));
}

TEST(IpRange, MembershipByPrefix) {
  struct Case {
    const char* range;
    const char* address;
    bool in;
  };
  const Case cases[] = {
      {"127.0.0.0/8", "127.255.0.1", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"127.0.0.0/8", "::ffff:127.0.0.9", true},  // mapped text is IPv4
      {"10.1.2.3/8", "10.200.0.1", true},         // host bits ignored
      {"10.0.0.0/9", "10.127.0.1", true},
      {"10.0.0.0/9", "10.128.0.1", false},         // the prefix ends inside a byte
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe00::1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},                  // families never mix
      {"203.0.113.7", "203.0.113.7", true},         // a single address
      {"203.0.113.7", "203.0.113.8", false},
  };
  for (const auto& c : cases) {
    const auto r = IpRange::parse(c.range);
    ASSERT_TRUE(r) << c.range;
    const auto a = parse_ip(c.address);
    ASSERT_TRUE(a) << c.address;
    EXPECT_EQ(r->contains(*a), c.in) << c.range << " " << c.address;
  }
  // The prefix may not exceed the family's 32 or 128 bits. A mapped address with a prefix is
  // refused, although parse_ip takes mapped addresses.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0/8/8", "host/8", "/8",
                          "10.0.0.0/-1", "::ffff:10.0.0.0/104"}) {
    EXPECT_FALSE(IpRange::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmar::base::net
