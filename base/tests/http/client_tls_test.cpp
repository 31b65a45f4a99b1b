// TLS trust and host-name checks, redirects that would leave https, and
// what keeps handshakes rare: kept connections and resumed sessions.
#include <cstdlib>
#include <future>

#include "base/http/client.hpp"
#include "base/tests/http/client_fixture.hpp"
#include "test/support/tls.hpp"

namespace velmar::test::http {
namespace {

using base::http::Client;
using base::http::Request;
using base::http::TransportError;
using Kind = TransportError::Kind;

asio::awaitable<void> hello(const Req& req, Conn& c) {
  const std::string answer = response(200, "hello over " + std::string(req.target()));
  co_await c.write(answer);
}

class TlsTest : public ClientTest {};

TEST_F(TlsTest, PeersAreVerifiedAgainstTheTrustAnchorsAndTheHostName) {
  const auto& pki = test_pki();
  FakeServer good(hello, TlsFiles{pki.server_cert, pki.server_key});
  FakeServer wrong_name(hello, TlsFiles{pki.wrong_host_cert, pki.wrong_host_key});

  Client trusting(pool_.get_executor(), Client::Options{.ca_file = pki.ca_cert});
  Client system_store(pool_.get_executor());

  // The right certificate, trusted through Options::ca_file, by address and by name.
  EXPECT_EQ(run(trusting.fetch({.url = good.url("/a")})).body, "hello over /a");
  EXPECT_EQ(run(trusting.fetch({.url = good.url("/b", "localhost")})).body, "hello over /b");

  struct Case {
    const char* name;
    Client& client;
    std::string url;
  };
  Case refused[] = {
      {"certificate for another host", trusting, wrong_name.url("/x")},
      {"certificate for another host, by name", trusting, wrong_name.url("/x", "localhost")},
      {"CA not in the system store", system_store, good.url("/x")},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto e = run_error(c.client.fetch({.url = c.url}));
    EXPECT_EQ(e.kind(), Kind::Tls) << e.message();
    EXPECT_EQ(e.stage(), TransportError::Stage::Head);
  }
  EXPECT_EQ(good.requests(), 2);  // only the two trusted fetches reached it
  EXPECT_EQ(wrong_name.requests(), 0);
}

TEST_F(TlsTest, SslCertFileFromTheEnvironmentIsHonoured) {
  const auto& pki = test_pki();
  FakeServer good(hello, TlsFiles{pki.server_cert, pki.server_key});
  ::setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
  Client from_env(pool_.get_executor());  // reads the variable once, here
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(run(from_env.fetch({.url = good.url("/env")})).body, "hello over /env");
}

TEST_F(TlsTest, UnreadableTrustAnchorsFailAtConstruction) {
  EXPECT_THROW(Client(pool_.get_executor(), Client::Options{.ca_file = "/nonexistent/ca.pem"}), base::Error);
}

TEST_F(TlsTest, HttpsRedirectsStayOnHttps) {
  const auto& pki = test_pki();
  FakeServer plain(hello);
  std::string plain_url = plain.url("/plain");
  std::string secure_final;
  FakeServer secure(
      [&](const Req& req, Conn& c) -> asio::awaitable<void> {
        // Built first, written once: g++ 12 mishandles temporaries inside co_await in branches.
        std::string out;
        if (req.target() == "/down") out = redirect(302, plain_url);
        if (req.target() == "/up") out = redirect(301, "/final");
        if (out.empty()) {
          co_await hello(req, c);
        } else {
          co_await c.write(out);
        }
      },
      TlsFiles{pki.server_cert, pki.server_key});
  Client client(pool_.get_executor(), Client::Options{.ca_file = pki.ca_cert});

  const auto down = run_error(client.fetch({.url = secure.url("/down"), .max_redirects = 10}));
  EXPECT_EQ(down.kind(), Kind::Redirect) << down.message();
  EXPECT_EQ(plain.requests(), 0) << "the downgrade was followed";

  const auto up = run(client.fetch({.url = secure.url("/up"), .max_redirects = 10}));
  EXPECT_EQ(up.body, "hello over /final");
  EXPECT_EQ(up.effective_url, secure.url("/final"));

  // From http, a redirect may go up to https.
  FakeServer upgrade([&](const Req&, Conn& c) -> asio::awaitable<void> {
    const std::string out = redirect(302, secure.url("/u"));
    co_await c.write(out);
  });
  EXPECT_EQ(run(client.fetch({.url = upgrade.url("/"), .max_redirects = 1})).body, "hello over /u");
}

// Callers that each wait for their answer before the next request, as the
// chat clients' callers do: between two requests of one caller its handle is
// gone from the multi handle, which must not cost its connection.
TEST_F(TlsTest, ConcurrentCallersKeepTheirConnections) {
  constexpr int kCallers = 16;
  constexpr int kEach = 40;
  const auto& pki = test_pki();
  FakeServer server(hello, TlsFiles{pki.server_cert, pki.server_key});
  Client client(pool_.get_executor(), Client::Options{.ca_file = pki.ca_cert});
  const std::string url = server.url("/m");
  std::vector<std::future<int>> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(asio::co_spawn(
        pool_.get_executor(),
        [](Client& client, std::string url) -> asio::awaitable<int> {
          int ok = 0;
          for (int i = 0; i < kEach; ++i) {
            Request req;
            req.url = url;
            const auto r = co_await client.fetch(std::move(req));
            if (r.status == 200) ++ok;
          }
          co_return ok;
        }(client, url),
        asio::use_future));
  }
  for (auto& f : callers) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(f.get(), kEach);
  }
  EXPECT_EQ(server.requests(), kCallers * kEach);
  EXPECT_LE(server.connections(), kCallers) << "connections were closed and opened again";
}

// A server that ends every connection after its answer: each request needs a
// new connection, and every handshake after the first resumes the session.
TEST_F(TlsTest, NewConnectionsResumeTheTlsSession) {
  const auto& pki = test_pki();
  FakeServer server(
      [](const Req& req, Conn& c) -> asio::awaitable<void> {
        c.close_after = true;
        co_await hello(req, c);
      },
      TlsFiles{pki.server_cert, pki.server_key});
  Client client(pool_.get_executor(), Client::Options{.ca_file = pki.ca_cert});
  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(run(client.fetch({.url = server.url("/r")})).status, 200);
  EXPECT_EQ(server.connections(), kRequests);
  EXPECT_EQ(server.resumed_sessions(), kRequests - 1);
}

}  // namespace
}  // namespace velmar::test::http
