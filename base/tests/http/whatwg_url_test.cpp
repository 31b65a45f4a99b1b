// The host normaliser against Node's built-in WHATWG `URL` on one table, and
// its own refusals.
#include "base/http/whatwg_url.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/error/error.hpp"
#include "test/support/peers.hpp"
#include "test/support/program.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::base::http {
namespace {

using namespace std::chrono_literals;

// A null hostname and an empty one mean different things. Null says that both sides must refuse
// the URL; an empty hostname with a null request, as for the javascript row, says that the URL
// parses but names no host. The fault text is not compared; it goes into the trace so that a
// failing row tells what went wrong.
struct Row {
  const char* url;
  const char* hostname;  // nullptr: refused
  const char* request;   // the URL to contact; nullptr: the URL has no host
  const char* fault;
};

// Each row is what a browser contacts; a normaliser that differs from it
// lets a redirect name one host and reach another.
const std::vector<Row>& rows() {
  // Built on the first call and then shared, so sizes and indexes in the comparison refer to the
  // same rows in the same order. The number forms all spell one address: 2130706433 is 127 *
  // 16777216 + 1, and in 127.1 the last part fills the remaining three bytes, so both give
  // 127.0.0.1. In the IPv6 row with two equal zero runs the first run becomes "::", and the second
  // stays as 0:0.
  static const std::vector<Row> r = {
      {"http://LOCALHOST:9", "localhost", "http://localhost:9/", "host case kept"},
      {"http://127.1/", "127.0.0.1", "http://127.0.0.1/", "a two-part IPv4 address read as a name"},
      {"http://0x7f000001/", "127.0.0.1", "http://127.0.0.1/", "a hex IPv4 address read as a name"},
      {"http://2130706433/", "127.0.0.1", "http://127.0.0.1/", "a one-part IPv4 address read as a name"},
      {"http://0177.0.0.1/", "127.0.0.1", "http://127.0.0.1/", "an octal part read as decimal"},
      {"http://127.0.0.1./", "127.0.0.1", "http://127.0.0.1/", "a trailing dot after an address kept"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]", "http://[::1]/", "IPv6 not compressed"},
      {"http://[::FFFF:127.0.0.1]:8080/x", "[::ffff:7f00:1]", "http://[::ffff:7f00:1]:8080/x",
       "an IPv4-mapped address written in its dotted form or upper case"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", "http://[2001:db8::1:0:0:1]/",
       "the second of two equal zero runs compressed"},
      {"http://localhost.evil/", "localhost.evil", "http://localhost.evil/", "a name that begins like loopback cut"},
      {"https://B\xC3\xBC" "cher.example/a", "xn--bcher-kva.example", "https://xn--bcher-kva.example/a",
       "a non-ASCII host not mapped to its ASCII form"},
      {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "ex.com", "http://ex.com/", "full-width letters not mapped by UTS #46"},
      {"https://u:p@cdn.example.com:8443/x?y", "cdn.example.com", "https://cdn.example.com:8443/x?y",
       "user information sent on or taken for the host"},
      {"https://a@b@c.example/", "c.example", "https://c.example/", "the first \"@\" taken as the end of the user"},
      {"HTTPS://Example.COM:443/p", "example.com", "https://example.com/p",
       "scheme case kept or the default port written"},
      {"http://%6C%6Fcalhost/", "localhost", "http://localhost/", "a percent-encoded host not decoded"},
      {"https://evil.example\\@good.worksmobile.com/", "evil.example", "https://evil.example/@good.worksmobile.com/",
       "a backslash not read as a path separator"},
      {"http:localhost:9/x", "localhost", "http://localhost:9/x", "a special URL without slashes refused"},
      {"  http://h.example/a b?q=c d#frag\t", "h.example", "http://h.example/a%20b?q=c%20d",
       "blanks around the URL kept, blanks inside not encoded or the fragment sent"},
      {"http://EXAMPLE.com./x", "example.com.", "http://example.com./x", "the trailing dot of a name dropped"},
      {"javascript:alert(1)", "", nullptr, "a URL without an authority given a host"},
      {"http://1.2.3.256/", nullptr, nullptr, "an IPv4 part above 255 accepted"},
      {"http://1.2.3.4.5/", nullptr, nullptr, "five IPv4 parts accepted"},
      {"http://0x100000000/", nullptr, nullptr, "an IPv4 number above 32 bits accepted"},
      {"http://foo.0x/", nullptr, nullptr, "a name ending in a hex number not taken for an address"},
      {"http://exa mple.com/", nullptr, nullptr, "a blank accepted in a host"},
      {"http://a%zz.com/", nullptr, nullptr, "a bare percent sign accepted in a host"},
      {"http://h.example:65536/", nullptr, nullptr, "a port above 65535 accepted"},
      {"http://[::1/", nullptr, nullptr, "an unclosed IPv6 bracket accepted"},
      {"http://", nullptr, nullptr, "an empty host accepted"},
      {"/relative/path", nullptr, nullptr, "a relative reference accepted"},
      {"//host.example/x", nullptr, nullptr, "a scheme-relative reference accepted"},
  };
  return r;
}

TEST(WhatwgUrl, AgreesWithNodesUrlOnEveryRow) {
  VELMAR_REQUIRE_PEER(test::node_available(), "node not installed");
  test::TempDir dir;
  boost::json::array texts;
  // The URLs go out in table order, because the answers carry no key and are matched to the rows
  // by position alone.
  for (const auto& r : rows()) texts.emplace_back(r.url);
  test::write_file(dir / "urls.json", boost::json::serialize(texts));
  const auto run = test::run_program(
      {"node", test::source_dir() + "/base/tests/http/peers/whatwg_url_oracle.mjs", (dir / "urls.json").string()},
      {std::string("PATH=") + std::getenv("PATH")}, 60s);
  // A failed run ends the test here with the program's error output, before its standard output is
  // parsed as JSON.
  ASSERT_EQ(run.status, 0) << run.err;
  const auto oracle = boost::json::parse(run.out).as_array();
  // The loop indexes the answers with the row number, so a missing or extra answer must stop the
  // test first.
  ASSERT_EQ(oracle.size(), rows().size());
  for (std::size_t i = 0; i < rows().size(); ++i) {
    const auto& r = rows()[i];
    SCOPED_TRACE(std::string(r.url) + ": " + r.fault);
    // The table itself says what Node does, so a row that drifts from Node
    // is caught here and not taken on trust.
    if (!r.hostname) {
      EXPECT_TRUE(oracle[i].is_null());
    } else {
      // Fatal, unlike the checks around it: the member lookups below need an object.
      ASSERT_TRUE(oracle[i].is_object());
      EXPECT_EQ(oracle[i].at("hostname").as_string(), r.hostname);
      if (r.request) {
        EXPECT_EQ(oracle[i].at("request").as_string(), r.request);
      }
    }
    // Declared outside the try block so that the block covers the parse alone. An Error thrown
    // while the result is compared further down is then not mistaken for a refused URL.
    std::optional<WhatwgUrl> mine;
    try {
      mine = parse_whatwg_url(r.url);
    } catch (const Error& e) {
      // A refusal is right just for rows with a null hostname. There is no parsed URL to compare
      // after it, so the loop goes on to the next row.
      EXPECT_EQ(r.hostname, nullptr) << "refused: " << e.message();
      continue;
    }
    // Must be fatal and come before the comparisons: past this line the hostname is known to be
    // non-null and can be compared as text. On failure the message shows the URL that would have
    // been contacted.
    ASSERT_NE(r.hostname, nullptr) << "accepted as " << mine->request_url();
    // A URL without a host counts as an empty hostname, which is how the table writes the
    // javascript row.
    EXPECT_EQ(mine->host.value_or(""), r.hostname);
    if (r.request) {
      EXPECT_EQ(mine->request_url(), r.request);
    }
  }
}

TEST(WhatwgUrl, RefusalsSayWhy) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"/x", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://user@:8/", "empty host"},
      {"http://a<b/", "invalid host"},
      {"http://%00/", "invalid host"},
      {"http://1.2.3.999/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid IPv6 address"},
      {"http://h:8x/", "invalid port"},
      {"http://a\xEE\x80\x80.example/", "invalid international domain name"},
      {"http://\xFF.example/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      (void)parse_whatwg_url(c.url);
      // Reached when the parser did not throw. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

// "foo" is not one of the schemes the URL standard treats as special, so its host keeps its
// upper-case letters while the scheme itself is lowered. The last check shows the contrast:
// normalise_host called directly lowers the same kind of name.
TEST(WhatwgUrl, OpaqueHostsOfOtherSchemesAreKeptAsWritten) {
  const auto u = parse_whatwg_url("Foo://Some.Host:77/p");
  EXPECT_EQ(u.scheme, "foo");
  EXPECT_EQ(u.host, "Some.Host");
  EXPECT_EQ(u.port, 77);
  EXPECT_EQ(normalise_host("Some.HOST"), "some.host");
}

}  // namespace
}  // namespace velmar::base::http
