// "/acp" against real clients: the `ws` package driven by hand, Node's HTTP
// client and curl for bare upgrades, and the ACP SDK's client, whose
// initialize answer is checked against the SDK's own schema.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "gateway/src/adapters/runtime_credentials/state.hpp"
#include "gateway/tests/adapters/acp_server/endpoint_fixture.hpp"
#include "test/support/env.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

using namespace acp_test;
namespace bj = boost::json;

std::string headers_json(std::initializer_list<std::pair<const char*, std::string>> h) {
  bj::object o;
  for (const auto& [k, v] : h) o[k] = v;
  return bj::serialize(o);
}

bj::value as_json(std::string_view text) { return bj::parse(text); }

#define VELMAR_REQUIRE_NODE_PEERS() VELMAR_REQUIRE_PEER(velmar::test::node_peers_available(), "node peers not installed")

TEST(AcpPeers, RawWsClientFramesIdsAndLimits) {
  VELMAR_REQUIRE_NODE_PEERS();
  Endpoint e;
  Captured log;
  const auto lines = run_peer({"frames", e.url(), "{}"});
  const auto method_not_found = [](const char* id) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":-32601,"message":"Method not found: )" +
           (std::string_view(id).starts_with("\"probe") ? "probe" : "unknown/method") + "\"}}";
  };
  const std::string bad_id =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string, number, or null"}})";
  // One row per frame the peer sent, in order: the first answer after it
  // (a probe's answer when the frame itself got none).
  const std::string expected[] = {
      bad_id,
      bad_id,
      method_not_found("\"probe2\""),  // "+7" answers nothing pending: only logged
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: missing field `jsonrpc`"}})",
      method_not_found("7.5"),
      method_not_found("-7"),
      method_not_found("\"+7\""),
      "",  // not JSON: checked below
      "",  // 1 MiB + 1 with an id: checked below
      method_not_found("\"probe9\""),  // the same without an id: only logged
      method_not_found("\"probe10\""),  // binary frame and ping
      method_not_found("\"probe11\""),  // an 8 MiB response: only logged
  };
  ASSERT_EQ(lines.size(), std::size(expected) + 1) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& answer = lines[i].at("answer");
    SCOPED_TRACE(json_text(lines[i].at("sent")));
    if (i == 7) {
      EXPECT_EQ(answer.at("id"), nullptr);
      EXPECT_EQ(answer.at("error").at("code"), -32700);
      EXPECT_TRUE(std::string_view(answer.at("error").at("message").as_string()).starts_with("Parse error: "));
    } else if (i == 8) {
      EXPECT_EQ(answer.at("id"), 11);
      EXPECT_EQ(answer.at("error").at("code"), -32000);
      EXPECT_TRUE(std::string_view(answer.at("error").at("message").as_string()).ends_with("-byte limit for `session/prompt`"));
    } else {
      EXPECT_EQ(answer, as_json(expected[i]));
    }
  }
  EXPECT_EQ(lines.back().at("close").at("code"), 1000);
  EXPECT_TRUE(log.has("acp: client response arrived after its request was abandoned; discarding"));
  EXPECT_TRUE(log.has("ACP frame too large for its method; rejecting"));
  EXPECT_TRUE(log.has("id=424242"));
  e.wait_for_no_connections();
}

// A frame over 8 MiB ends the connection without an answer: up to the
// layer's 9 MiB the endpoint drops it (no close frame), beyond that the
// layer closes with 1009 and the endpoint only knows a lower bound.
TEST(AcpPeers, OversizedMessagesCloseTheConnection) {
  VELMAR_REQUIRE_NODE_PEERS();
  Endpoint e;
  const struct {
    std::size_t bytes;
    int close;
    const char* logged;
  } cases[] = {
      {8388609, 1006, "bytes=8388609"},
      {9437184, 1006, "bytes=9437184"},
      {10 * 1048576, 1009, "bytes_at_least=9437185"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Captured log;
    const auto lines = run_peer({"oversized", e.url(), "{}", std::to_string(c.bytes)});
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].at("answers"), 0);
    EXPECT_EQ(lines[0].at("close").at("code"), c.close);
    e.wait_for_no_connections();
    EXPECT_TRUE(log.has("ACP frame too large; closing connection"));
    EXPECT_TRUE(log.has(c.logged));
    EXPECT_TRUE(log.has("max=8388608"));
  }
}

TEST(AcpPeers, HandshakesByTokenFormOriginAndProxyHeaders) {
  VELMAR_REQUIRE_NODE_PEERS();
  // A key with "/" and "=" travels only in Authorization: ws refuses to
  // offer a subprotocol item holding them.
  AcpConfig keyed;
  keyed.auth_key = "dep/key=";
  keyed.control_key = "control-key-control-key-control-key-0123";
  Endpoint k(keyed);
  AcpConfig keyless;
  keyless.allowed_origins = {"https://app.example"};
  Endpoint l(keyless);
  const struct {
    Endpoint* endpoint;
    std::string headers;
    std::string protocols;
    std::string outcome;
  } cases[] = {
      {&k, "{}", "[]", R"({"status":401,"body":""})"},
      {&k, headers_json({{"Authorization", "Bearer dep/key="}}), "[]", R"({"open":true,"protocol":""})"},
      {&k, headers_json({{"Authorization", "Bearer dep/key="}}), R"(["acp.v1"])", R"({"open":true,"protocol":"acp.v1"})"},
      {&k, headers_json({{"Authorization", "Bearer dep/key"}}), "[]", R"({"status":401,"body":""})"},
      {&k, headers_json({{"Authorization", "bearer dep/key="}}), "[]", R"({"status":401,"body":""})"},
      {&k, "{}", R"(["acp.v1","velmar.bearer.control-key-control-key-control-key-0123"])",
       R"({"open":true,"protocol":"acp.v1"})"},
      // A right key in Authorization wins over a wrong protocol item; a wrong one is not saved by a right item.
      {&k, headers_json({{"Authorization", "Bearer dep/key="}}), R"(["acp.v1","velmar.bearer.wrong"])",
       R"({"open":true,"protocol":"acp.v1"})"},
      {&k, headers_json({{"Authorization", "Bearer wrong"}}),
       R"(["acp.v1","velmar.bearer.control-key-control-key-control-key-0123"])", R"({"status":401,"body":""})"},
      // A key makes proxy headers and the Origin irrelevant.
      {&k, headers_json({{"Authorization", "Bearer dep/key="}, {"X-Forwarded-For", "203.0.113.9"}, {"Origin", "https://x"}}),
       "[]", R"({"open":true,"protocol":""})"},
      {&l, "{}", R"(["acp.v1"])", R"({"open":true,"protocol":"acp.v1"})"},
      {&l, headers_json({{"Origin", "https://app.example"}}), "[]", R"({"open":true,"protocol":""})"},
      {&l, headers_json({{"Origin", "https://app.example/"}}), "[]", R"({"status":403,"body":""})"},
      {&l, headers_json({{"X-Forwarded-For", "203.0.113.9"}}), "[]", R"({"status":403,"body":""})"},
      {&l, headers_json({{"Forwarded", "for=203.0.113.9"}}), "[]", R"({"status":403,"body":""})"},
      // ws gives up on a 101 that names no subprotocol when it offered some.
      {&k, "{}", R"(["velmar.bearer.control-key-control-key-control-key-0123"])",
       R"({"error":"Server sent no subprotocol"})"},
  };
  bj::array list;
  for (const auto& c : cases) {
    list.push_back(bj::object{{"url", c.endpoint->url()}, {"headers", as_json(c.headers)}, {"protocols", as_json(c.protocols)}});
  }
  const auto lines = run_peer({"handshakes", bj::serialize(list)});
  ASSERT_EQ(lines.size(), std::size(cases)) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i], as_json(cases[i].outcome)) << cases[i].headers << " " << cases[i].protocols;
  }
  // The bearer item alone is accepted, and the 101 names no subprotocol.
  const auto raw = run_peer({"rawUpgrade", std::to_string(k.server->port()),
                             headers_json({{"Sec-WebSocket-Protocol", "velmar.bearer.control-key-control-key-control-key-0123"}})});
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0], as_json(R"({"status":101,"protocol":null})"));
  k.wait_for_no_connections();
  l.wait_for_no_connections();
}

// The refusals as curl shows them: the status line and an empty body.
TEST(AcpPeers, CurlSeesBareRefusals) {
  VELMAR_REQUIRE_PEER(std::system("curl --version > /dev/null 2>&1") == 0, "curl not installed");
  AcpConfig keyed;
  keyed.auth_key = "k";
  Endpoint k(keyed);
  Endpoint l;
  const auto curl = [](const Endpoint& e, const std::string& extra) {
    const std::string cmd = "curl -s -i --max-time 10 -H 'Connection: Upgrade' -H 'Upgrade: websocket' "
                            "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' " +
                            extra + " http://127.0.0.1:" + std::to_string(e.server->port()) + "/acp";
    std::string text;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
      ::pclose(p);
    }
    return text;
  };
  const struct {
    const Endpoint* endpoint;
    std::string extra;
    std::string status_line;
  } cases[] = {
      {&k, "", "HTTP/1.1 401 "},
      {&k, "-H 'Authorization: Bearer nope'", "HTTP/1.1 401 "},
      {&l, "-H 'Origin: https://elsewhere.example'", "HTTP/1.1 403 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string answer = curl(*c.endpoint, c.extra);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    const auto body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(body_at + 4), "") << answer;
  }
}

// The SDK's client completes initialize with every form of every key the
// store knows, and each answer is what the SDK's schema says it must be.
TEST(AcpPeers, SdkClientInitializesWithEveryTokenForm) {
  VELMAR_REQUIRE_NODE_PEERS();
  velmar::test::TempDir dir;
  const std::string password = "legacy-runtime-password";
  std::ofstream(dir.path() / "auth-key") << password << "\n";
  const std::string auth_key = "deployment-key-0123456789";
  const std::string control_key = "deployment-control-key-0123456789abcdef";
  AcpConfig settings;
  settings.auth_key = auth_key;
  settings.control_key = control_key;
  settings.credentials =
      runtime_credentials::CredentialStore::open(dir.path() / "state", dir.path() / "auth-key", auth_key, control_key, {});
  const auto paired = settings.credentials->create_pending("team", {});
  const std::string label = "velmar-legacy-control-key";
  const auto mac = base::crypto::hmac_sha256(base::crypto::ByteView(password.data(), password.size()),
                                             base::crypto::ByteView(label.data(), label.size()));
  const std::string legacy_control = base::crypto::hex_encode(base::crypto::ByteView(mac.data(), mac.size()));
  Endpoint e(settings);
  const std::string traffic = (dir.path() / "traffic.jsonl").string();
  bj::array forms;
  for (const std::string& key : {auth_key, control_key, paired.transport_key, paired.control_key, password, legacy_control}) {
    const bj::object bearer{{"Authorization", "Bearer " + key}};
    forms.push_back(bj::object{{"headers", bearer}, {"protocols", bj::array{}}});
    forms.push_back(bj::object{{"headers", bj::object{}}, {"protocols", bj::array{"acp.v1", "velmar.bearer." + key}}});
    forms.push_back(bj::object{{"headers", bearer}, {"protocols", bj::array{"acp.v1"}}});
  }
  // Without a key the store refuses, so the SDK cannot initialize.
  forms.push_back(bj::object{{"headers", bj::object{}}, {"protocols", bj::array{}}});
  const auto lines = run_peer({"sdk", e.url(), bj::serialize(forms), traffic});
  ASSERT_EQ(lines.size(), forms.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i], as_json(R"({"initialized":true,"protocolVersion":1,)"
                               R"("agentInfo":{"name":"velmar","title":"Velmar","version":"0.5.4"}})"))
        << bj::serialize(forms[i]);
  }
  EXPECT_EQ(lines.back().at("initialized"), false);

  const auto checked = run_peer({"validate", traffic});
  ASSERT_FALSE(checked.empty());
  EXPECT_EQ(checked.back(), as_json(R"({"checked":)" + std::to_string(forms.size() - 1) + "}"))
      << ::testing::PrintToString(checked);
  e.wait_for_no_connections();
}

// Revoking a binding in the real store closes its connections with 4401,
// the binding imported from the legacy password included.
TEST(AcpPeers, RevocationClosesTheBindingsConnectionsWith4401) {
  VELMAR_REQUIRE_NODE_PEERS();
  velmar::test::TempDir dir;
  std::ofstream(dir.path() / "auth-key") << "legacy-runtime-password";
  AcpConfig settings;
  settings.credentials = runtime_credentials::CredentialStore::open(dir.path() / "state", dir.path() / "auth-key",
                                                                    std::nullopt, std::nullopt, {});
  auto store = settings.credentials;
  const auto paired = store->create_pending("team", {});
  Endpoint e(settings);
  const struct {
    std::string key;
    std::string binding;
  } cases[] = {{paired.transport_key, paired.binding_id}, {"legacy-runtime-password", "legacy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    Captured log;
    const auto lines = run_peer({"revoked", e.url(), headers_json({{"Authorization", "Bearer " + c.key}})},
                                [&](const bj::value& line) {
                                  if (line.as_object().contains("ready")) {
                                    EXPECT_TRUE(store->revoke(c.binding));
                                  }
                                });
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], as_json(R"({"ready":true})"));
    EXPECT_EQ(lines[1], as_json(R"({"close":{"code":4401,"reason":"binding revoked"}})"));
    e.wait_for_no_connections();
    EXPECT_TRUE(log.has("ACP connection closed: its binding was revoked"));
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server
