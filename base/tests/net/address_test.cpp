/*
 * Runs parse_listen_address over tables of texts and checks the parsed parts, the text written
 * back, the AddressError for refused input, and what is_loopback says of the result. Each row is
 * traced by its input text, so a failed expectation names its row and the loop goes on. The tests
 * share no state, and a new form needs just a new row.
 */
#include "base/net/address.hpp"

#include <gtest/gtest.h>

namespace velmar::base::net {
namespace {

using Kind = ListenAddress::Kind;

struct Good {
  const char* text;
  Kind kind;
  // Has no brackets and is in canonical form: "[0:0:0:0:0:0:0:1]:80" gives "::1" here, and
  // to_string puts the brackets back.
  const char* host;
  // Both ends of the range, 0 and 65535, are accepted; 65536 is refused in the next test.
  std::uint16_t port;
  const char* shown;
};

TEST(ListenAddress, ParsesTheFormsOperatorsWrite) {
  const Good cases[] = {
      {"0.0.0.0:8080", Kind::Ipv4, "0.0.0.0", 8080, "0.0.0.0:8080"},
      {"127.0.0.1:0", Kind::Ipv4, "127.0.0.1", 0, "127.0.0.1:0"},
      {"[::1]:9000", Kind::Ipv6, "::1", 9000, "[::1]:9000"},
      {"[::]:65535", Kind::Ipv6, "::", 65535, "[::]:65535"},
      // Written in a long form, shown in the canonical one.
      {"[0:0:0:0:0:0:0:1]:80", Kind::Ipv6, "::1", 80, "[::1]:80"},
      {"localhost:8080", Kind::Name, "localhost", 8080, "localhost:8080"},
      {"gw-1.internal:443", Kind::Name, "gw-1.internal", 443, "gw-1.internal:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = parse_listen_address(c.text);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.to_string(), c.shown);
  }
}

TEST(ListenAddress, RefusesBadInputWithAReason) {
  struct Bad {
    const char* text;
    const char* reason;  // part of the message
  };
  // The long run of nines does not fit a signed 64-bit integer, so overflow while reading the
  // digits must also end as "out of range" and not wrap to some valid port.
  const Bad cases[] = {
      {"", "empty"},
      {"8080", "host:port"},
      {":8080", "host is missing"},
      {"127.0.0.1:", "port is missing"},
      {"127.0.0.1:http", "not a decimal number"},
      {"127.0.0.1:-1", "not a decimal number"},
      {"127.0.0.1:65536", "out of range"},
      {"127.0.0.1:99999999999999999999", "out of range"},
      {"256.1.1.1:80", "not a valid IPv4"},
      {"1.2.3:80", "not a valid IPv4"},
      {"::1:9000", "in brackets"},  // ambiguous without brackets
      {"::1", "in brackets"},
      {"[::1:9000", "not closed"},
      {"[::1]", "expected \":port\""},
      {"[::1]9000", "expected \":port\""},
      {"[127.0.0.1]:80", "not an IPv6"},
      {"[]:80", "not an IPv6"},
      {"bad host:80", "not a valid host name"},
      {"-lead:80", "not a valid host name"},
      {"a/b:80", "not a valid host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_listen_address(c.text);
      // Non-fatal, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const AddressError& e) {
      EXPECT_NE(e.message().find(c.reason), std::string::npos) << e.message();
      // The message must also quote the whole input; for the empty text that is a pair of quotes
      // with nothing between.
      EXPECT_NE(e.message().find(std::string("\"") + c.text + "\""), std::string::npos) << e.message();
    }
  }
}

TEST(ListenAddress, LoopbackCoversLocalhost127AndV6) {
  struct Case {
    const char* text;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true}, {"127.9.8.7:1", true},    {"LocalHost:80", true},
      {"[::1]:9000", true},     {"0.0.0.0:8080", false},  {"[::]:8080", false},
      {"10.0.0.1:80", false},   {"localhost.evil:80", false}, {"128.0.0.1:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_loopback(parse_listen_address(c.text)), c.loopback);
  }
}

}  // namespace
}  // namespace velmar::base::net
