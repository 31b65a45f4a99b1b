/*
 * Exercises the endpoint's free functions without a server: token and origin checks on upgrade
 * headers, id mapping and redaction, the shortening of frames for trace output, and the reading
 * and size rule of parsed frames. Most tests are tables of input and expected result, compared
 * exactly and labelled so that a failing row can be found.
 */
#include "gateway/src/adapters/acp_server/auth.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace velmar::gateway::adapters::acp_server {
namespace {

using base::http::Header;

// An Authorization value that does not qualify falls through to the subprotocol header instead of
// ending the search. In that header the entries are split at commas, trimmed of spaces, and the
// first with the prefix wins. A second Sec-WebSocket-Protocol header is not consulted: with
// "acp.v1" in the first, k5 in the next is not found.
TEST(AcpAuth, BearerTokenFromAuthorizationThenSubprotocol) {
  const struct {
    std::vector<Header> headers;
    std::optional<std::string_view> want;
  } cases[] = {
      {{{"Authorization", "Bearer k1"}}, "k1"},
      {{{"authorization", "Bearer k/1="}}, "k/1="},                 // header names ignore case
      {{{"Authorization", "Bearer "}}, ""},                         // empty token: matches no key
      {{{"Authorization", "bearer k1"}}, std::nullopt},            // the scheme's case is exact
      {{{"Authorization", "bearer k1"}, {"Sec-WebSocket-Protocol", "velmar.bearer.k2"}}, "k2"},
      {{{"Authorization", "Basic x"}, {"Sec-WebSocket-Protocol", "velmar.bearer.k2"}}, "k2"},
      {{{"Authorization", "Bearer k\xC3\xA9"}, {"Sec-WebSocket-Protocol", "velmar.bearer.k2"}}, "k2"},  // not ASCII
      {{{"Authorization", "Bearer k1"}, {"Sec-WebSocket-Protocol", "velmar.bearer.k2"}}, "k1"},
      {{{"Sec-WebSocket-Protocol", "acp.v1, velmar.bearer.k3"}}, "k3"},
      {{{"Sec-WebSocket-Protocol", " velmar.bearer.k3 ,velmar.bearer.k4"}}, "k3"},
      {{{"Sec-WebSocket-Protocol", "acp.v1,velmar.bearer."}}, ""},
      {{{"Sec-WebSocket-Protocol", "acp.v1"}}, std::nullopt},
      {{{"Sec-WebSocket-Protocol", "velmar.bearer.k\x01"}}, std::nullopt},  // a control character
      {{{"Sec-WebSocket-Protocol", "acp.v1"}, {"Sec-WebSocket-Protocol", "velmar.bearer.k5"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ws_bearer_token(c.headers);
    // The label is the last header's value; the guard is needed because back() on an empty vector
    // is undefined.
    EXPECT_EQ(got, c.want) << (c.headers.empty() ? "" : c.headers.back().value);
  }
}

// No Origin header passes even with an empty list, while a present one must equal an entry byte
// for byte, so a capital letter or a trailing slash is enough to fail.
TEST(AcpAuth, OriginRule) {
  const std::vector<std::string> allowed{"https://a.example"};
  EXPECT_TRUE(acp_origin_ok(std::nullopt, {}));
  EXPECT_FALSE(acp_origin_ok("https://a.example", {}));
  EXPECT_TRUE(acp_origin_ok("https://a.example", allowed));
  EXPECT_FALSE(acp_origin_ok("https://A.example", allowed));
  EXPECT_FALSE(acp_origin_ok("https://a.example/", allowed));
}

TEST(AcpAuth, TheChatPagesOwnOriginsFollowTheListenersAddress) {
  using V = std::vector<std::string>;
  const struct {
    const char* fault;
    const char* address;
    std::uint16_t port;
    V want;
  } cases[] = {
      {"the IPv4 loopback page or its localhost name is refused", "127.0.0.1", 8080,
       V{"http://127.0.0.1:8080", "http://localhost:8080"}},
      {"an IPv6 address is written without brackets", "::1", 8080, V{"http://[::1]:8080", "http://localhost:8080"}},
      {"localhost is taken for any loopback address", "127.0.0.2", 8080, V{"http://127.0.0.2:8080"}},
      {"the default port is written out, as no browser sends it", "127.0.0.1", 80,
       V{"http://127.0.0.1", "http://localhost"}},
      {"an address that is not loopback gets an origin", "192.0.2.7", 8080, V{}},
      {"an unknown end gets an origin", "", 0, V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(own_page_origins(c.address, c.port), c.want) << c.fault;
}

// The part after "sess_" must be a UUID in one of the accepted spellings, but it is only checked,
// not normalised: the channel id is the same text behind "acp_".
TEST(AcpAuth, ChannelIdsAndRedactedIds) {
  const struct {
    const char* session;
    std::optional<std::string> channel;
  } cases[] = {
      {"sess_123e4567-e89b-12d3-a456-426614174000", "acp_123e4567-e89b-12d3-a456-426614174000"},
      {"sess_123E4567E89B12D3A456426614174000", "acp_123E4567E89B12D3A456426614174000"},  // kept as written
      {"sess_{123e4567-e89b-12d3-a456-426614174000}", "acp_{123e4567-e89b-12d3-a456-426614174000}"},
      {"sess_urn:uuid:123e4567-e89b-12d3-a456-426614174000", "acp_urn:uuid:123e4567-e89b-12d3-a456-426614174000"},
      {"sess_abc", std::nullopt},
      {"SESS_123e4567-e89b-12d3-a456-426614174000", std::nullopt},
      {"123e4567-e89b-12d3-a456-426614174000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_channel_id(c.session), c.channel) << c.session;

  // Equal tags let log lines about a session and its channel be matched, since one leading "sess_"
  // or "acp_" is dropped before the tag is made.
  EXPECT_EQ(redact_id("abc"), "#ba7816bf");
  EXPECT_EQ(redact_id("sess_abc"), "#ba7816bf");
  EXPECT_EQ(redact_id("acp_abc"), "#ba7816bf");
  EXPECT_EQ(redact_id("acp_conn_abc"), "#ca0fd831");
  EXPECT_NE(redact_id("acp_sess_abc"), redact_id("abc")) << "one prefix only";
}

// The returned view may point into storage, which dies with this function, so the text is copied
// out first.
std::string traced(std::string_view frame) {
  std::string storage;
  return std::string(trace_frame(frame, storage));
}

// Whether a frame is redacted depends on its exact method, on certain "_meta" keys of a prompt, or
// on a "stdout" member in a result. Text that is not JSON is passed on, subject only to the length
// cut.
TEST(AcpAuth, TraceRedactsSecretBearingFramesAndCutsLongOnes) {
  const struct {
    std::string frame;
    std::string want;
  } cases[] = {
      {R"({"method":"_velmar/runtime/job","params":{"x":"secret"}})", "[runtime terminal or job frame redacted]"},
      {R"({"method":"_velmar/runtime/terminal/input","params":{}})", "[runtime terminal or job frame redacted]"},
      {R"({"method":"_velmar/runtime/job/cancel","id":1})", R"({"method":"_velmar/runtime/job/cancel","id":1})"},
      {R"({"method":"session/new","params":{"mcpServers":[{"headers":[{"value":"k"}]}]}})",
       "[frame redacted: session/new]"},
      {R"({"method":"_velmar/session/credentials","params":{}})", "[frame redacted: _velmar/session/credentials]"},
      {R"({"method":"_velmar/runtime/login/frame","params":{}})", "[frame redacted: _velmar/runtime/login/frame]"},
      {R"({"method":"session/new/x"})", R"({"method":"session/new/x"})"},  // names match whole
      {R"({"method":"session/prompt","params":{"_meta":{"velmar-ext/sessionMeta":{}}}})",
       "[frame redacted: session/prompt]"},
      {R"({"method":"session/prompt","params":{"_meta":{"velmar-ext/mcpServers":[]}}})",
       "[frame redacted: session/prompt]"},
      {R"({"method":"session/prompt","params":{"_meta":{}}})", R"({"method":"session/prompt","params":{"_meta":{}}})"},
      {R"({"id":3,"result":{"stdout":"token"}})", "[runtime job result redacted]"},
      {R"({"id":3,"result":{"out":1}})", R"({"id":3,"result":{"out":1}})"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(traced(c.frame), c.want) << c.frame;

  // 512 characters is the longest frame shown whole; one more brings the cut and the count.
  const std::string exact(512, 'x');
  EXPECT_EQ(traced(exact), exact);
  std::string storage;
  // Comparing the data pointers proves that the view refers to the caller's own buffer, so that
  // buffer must outlive it.
  EXPECT_EQ(trace_frame(exact, storage).data(), exact.data()) << "unchanged frames are not copied";
  std::string longer = exact, cut = exact;
  longer += 'y';
  // The three bytes are one ellipsis in UTF-8.
  cut += "\xE2\x80\xA6(+1 chars)";
  EXPECT_EQ(traced(longer), cut);
  // Characters, not bytes: 511 ASCII, then 3 two-byte characters.
  std::string wide(511, 'x'), wide_cut(511, 'x');
  // 511 + 3 makes 514 characters in 517 bytes. The first 512 characters are kept, which includes
  // one whole two-byte letter, and 2 are counted as cut.
  wide += "\xC3\xA9\xC3\xA9\xC3\xA9";
  wide_cut += "\xC3\xA9\xE2\x80\xA6(+2 chars)";
  EXPECT_EQ(traced(wide), wide_cut);
  // A long redacted frame is still only its fixed text.
  EXPECT_EQ(traced(R"({"method":"session/new","params":")" + std::string(2000, 'k') + R"("})"),
            "[frame redacted: session/new]");
}

// The mere presence of "error" decides, even when it is null and a result stands beside it. A
// frame with neither key yields a null value rather than a failure. The error object is printed
// with sorted keys, so "code" moves ahead of "message".
TEST(AcpAuth, FrameResultAndSizeByKind) {
  const auto j = [](std::string_view t) { return boost::json::parse(t); };
  auto r = frame_result(j(R"({"id":1,"result":{"a":1}})"));
  // Stops the test before std::get, which would throw on the other alternative.
  ASSERT_TRUE(std::holds_alternative<json::value>(r));
  EXPECT_EQ(std::get<json::value>(r), j(R"({"a":1})"));
  EXPECT_EQ(std::get<json::value>(frame_result(j(R"({"id":1})"))), json::value(nullptr));
  EXPECT_EQ(std::get<std::string>(frame_result(j(R"({"id":1,"result":1,"error":null})"))), "remote error: null");
  EXPECT_EQ(std::get<std::string>(frame_result(j(R"({"error":{"message":"m","code":-1}})"))),
            R"(remote error: {"code":-1,"message":"m"})");

  // A frame with a method may have up to 1048576 bytes, inclusive; one byte more returns the
  // method's name. Without a method in string form, as in an answer or with a numeric "method",
  // 2097152 bytes still pass.
  const auto req = j(R"({"method":"session/prompt"})");
  EXPECT_EQ(oversized_for_its_kind(1048576, req), std::nullopt);
  EXPECT_EQ(oversized_for_its_kind(1048577, req), "session/prompt");
  EXPECT_EQ(oversized_for_its_kind(2097152, j(R"({"id":1,"result":{}})")), std::nullopt);
  EXPECT_EQ(oversized_for_its_kind(2097152, j(R"({"method":5})")), std::nullopt);
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server
