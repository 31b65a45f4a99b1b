// The OAuth support: which endpoints it will send a refresh token to, and
// where discovery looks, in order, against the scripted SDK server with and
// without its metadata.
#include "mcp/src/protocol/oauth.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/signals.hpp"
#include "base/http/client.hpp"
#include "mcp/tests/protocol/protocol_test_support.hpp"
#include "mcp/tests/support/peer_process.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/tls.hpp"

namespace velmar::mcp::protocol {
namespace {

// An accepted URL makes require_secure_endpoint return quietly; a refused one makes it throw
// base::Error. The error text is compared whole, so a change of its wording has to be repeated
// here.
TEST(RequireSecureEndpoint, RefreshTokensTravelOnlyOverTlsOrLoopback) {
  struct Case {
    // Names what would be broken if the row failed, so it reads as the opposite of the rule:
    // "https refused" is the row where https must pass.
    const char* fault;
    const char* url;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"https refused", "https://as.example/token", ""},
      {"loopback IPv4 refused", "http://127.0.0.7:9/token", ""},
      {"loopback IPv6 refused", "http://[::1]:9/token", ""},
      {"localhost refused", "http://localhost:9/token", ""},
      {"plain http to another host accepted", "http://as.example/token",
       "insecure endpoint http://as.example/token: https is required"},
      {"a host that only starts like loopback accepted", "http://127.0.0.1.evil.example/token",
       "insecure endpoint http://127.0.0.1.evil.example/token: https is required"},
      {"a name that only starts like localhost accepted", "http://localhost.evil.example/token",
       "insecure endpoint http://localhost.evil.example/token: https is required"},
      {"credentials in the URL shown", "http://user:pw@as.example/token",
       "insecure endpoint http://as.example/token: https is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Begins empty in each round, so a URL that raises nothing equals the empty text of the
    // accepted rows, and no message is carried over from the row before.
    std::string error;
    try {
      require_secure_endpoint(c.url);
    } catch (const base::Error& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error);
  }
}

// A store holding one login with a token.
class OneLogin final : public CredentialStore {
 public:
  // Builds the same login at each call. The id "cid" is what the discovery test reads back from
  // the session at its end.
  boost::asio::awaitable<std::optional<StoredOAuthCredentials>> load() override {
    StoredOAuthCredentials c;
    c.client_id = "cid";
    c.token_response = StoredTokenResponse{"t", "bearer", std::nullopt, std::nullopt, std::nullopt, {}};
    co_return c;
  }
  // save and clear keep nothing, so load gives the same login whatever the session writes or
  // deletes.
  boost::asio::awaitable<void> save(StoredOAuthCredentials) override { co_return; }
  boost::asio::awaitable<void> clear() override { co_return; }
};

TEST(OAuthDiscovery, LooksUnderThePathFirstAndFallsBackToTheOrigin) {
  struct Case {
    const char* fault;
    bool oauth;  // the server publishes its metadata and an authorization server
    std::vector<std::string> paths;  // the discovery requests, in order
    const char* token_endpoint;      // "{as}" or "{server}" stand for the origins
  };
  const Case cases[] = {
      {"the resource's own metadata not asked for under its path first, or the issuer it names not used", true,
       {"/.well-known/oauth-protected-resource/mcp"}, "{as}/token"},
      {"the candidates tried in the wrong order, or no fallback to the origin's /token", false,
       {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource",
        "/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"},
       "{server}/token"},
  };
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  base::async::ignore_sigpipe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Declared ahead of the client and the session, which use its executor, so it is destroyed
    // after them. Runtime, directory and server are new for each row, and so one row's record
    // cannot hold the other's requests.
    base::async::Runtime rt(2);
    test::TempDir dir;
    const auto record = dir.path() / "record.jsonl";
    const auto& pki = test::test_pki();
    std::vector<std::string> args{test::peers_dir(), "--transport", "http", "--tls",
                                  pki.server_cert + "," + pki.server_key, "--record", record.string()};
    if (c.oauth) args.push_back("--oauth");
    mcp::testing::NodePeer server(testing::scripted_server(), args);
    const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
    // Read in both rows, though only the row with oauth set compares against it.
    const std::string as = "https://127.0.0.1:" + std::to_string(server.port("as_port"));
    base::http::Client::Options ho;
    ho.ca_file = pki.ca_cert;
    OAuthOptions o;
    o.http = std::make_shared<base::http::Client>(rt.executor(), ho);
    auto session = OAuthSession::create(origin + "/mcp", o);
    // Bound before reload, which needs a login to work with.
    session->bind_store(std::make_shared<OneLogin>());
    EXPECT_TRUE(rt.block_on(session->reload()));
    std::vector<std::string> paths;
    // Keeps the entries that have an "http" key, in recorded order. The whole sequence is
    // compared, so an extra or repeated request fails the row too.
    for (auto& r : mcp::testing::read_record(record))
      if (r.as_object().contains("http")) paths.emplace_back(r.at("path").as_string());
    EXPECT_EQ(paths, c.paths);
    std::string want = c.token_endpoint;
    // Replaces the placeholder up to and including its brace: in "{as}/token" the brace is at 3,
    // so 4 characters go and "/token" stays. The origin is chosen by c.oauth, not by the name in
    // the braces, so a new row must keep the two in step.
    want.replace(0, want.find('}') + 1, c.oauth ? as : origin);
    // Stops the test here when there is no metadata, because the next check dereferences it.
    ASSERT_TRUE(session->metadata().has_value());
    EXPECT_EQ(session->metadata()->token_endpoint, want);
    EXPECT_EQ(session->client_id(), "cid");
  }
}

}  // namespace
}  // namespace velmar::mcp::protocol
