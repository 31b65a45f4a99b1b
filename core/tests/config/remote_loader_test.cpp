// The loader against real HTTP and HTTPS servers on loopback, through the
// deployed fetchers: sizes, UTF-8, statuses, time limits, redirects and TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/tests/http/client_fixture.hpp"
#include "core/src/config/loader.hpp"
#include "test/support/tls.hpp"

namespace velmar::core::config {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmar::test::http::Conn;
using velmar::test::http::FakeServer;
using velmar::test::http::Req;
using velmar::test::http::TlsFiles;

class RemoteLoaderTest : public velmar::test::http::ClientTest {
 protected:
  Fetchers fetchers() const { return default_fetchers(FetcherOptions{velmar::test::test_pki().ca_cert}); }

  std::string load(const std::string& url) { return run(load_config_raw_from_source(url, fetchers())); }

  std::string load_error(const std::string& url, Fetchers f) {
    try {
      run(load_config_raw_from_source(url, std::move(f)));
    } catch (const ConfigError& e) {
      return e.message();
    }
    ADD_FAILURE() << "loaded " << url;
    return {};
  }
  std::string load_error(const std::string& url) { return load_error(url, fetchers()); }
};

// Paths of the plain server: fixed answers, and redirects whose target is
// given in the path ("/to-https", "/chain/N" redirects N more times).
struct Routes {
  std::string https_base;  // "https://127.0.0.1:P"
  std::string http_base;
};

asio::awaitable<void> answer(const Req& req, Conn& c, const Routes& routes) {
  std::string target(req.target());
  target = target.substr(0, target.find('?'));
  std::string out;
  if (target == "/exact") {
    out = velmar::test::http::response(200, std::string(kRemoteConfigLimit - 6, '#') + "\na = 1");
  } else if (target == "/over") {
    out = velmar::test::http::response(200, std::string(kRemoteConfigLimit + 1, '#'));
  } else if (target == "/not-utf8") {
    out = velmar::test::http::response(200, "a = \"\xC3\x28\"\n");
  } else if (target == "/empty") {
    out = "HTTP/1.1 204 No Content\r\n\r\n";
  } else if (target == "/missing") {
    out = velmar::test::http::response(404, "no");
  } else if (target == "/ok") {
    out = velmar::test::http::response(200, "[pool]\nmax_sessions = 3\n");
  } else if (target == "/to-https") {
    out = velmar::test::http::redirect(302, routes.https_base + "/ok");
  } else if (target == "/to-http") {
    out = velmar::test::http::redirect(301, routes.http_base + "/ok");
  } else if (target == "/to-file") {
    out = velmar::test::http::redirect(302, "file:///etc/passwd");
  } else if (target.rfind("/chain/", 0) == 0) {
    const int left = std::stoi(target.substr(7));
    out = left == 0 ? velmar::test::http::response(200, "chain = 'done'\n")
                    : velmar::test::http::redirect(302, "/chain/" + std::to_string(left - 1));
  } else if (target == "/silent") {
    // Never answers; the connection is dropped when the server stops.
    co_await velmar::test::http::sleep_for(std::chrono::seconds(30));
    co_return;
  } else if (target == "/drip") {
    co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    for (int i = 0; i < 60; ++i) {
      co_await c.write("#");
      co_await velmar::test::http::sleep_for(std::chrono::milliseconds(500));
    }
    co_return;
  } else {
    out = velmar::test::http::response(500, "?");
  }
  co_await c.write(out);
}

struct Servers {
  Routes routes;
  FakeServer http;
  FakeServer https;
  Servers()
      : http([this](const Req& r, Conn& c) { return answer(r, c, routes); }),
        https([this](const Req& r, Conn& c) { return answer(r, c, routes); },
              TlsFiles{velmar::test::test_pki().server_cert, velmar::test::test_pki().server_key}) {
    routes.http_base = http.url("");
    routes.https_base = https.url("");
  }
};

TEST_F(RemoteLoaderTest, BodiesAndStatuses) {
  Servers s;
  EXPECT_EQ(load(s.http.url("/exact")).size(), kRemoteConfigLimit);
  EXPECT_EQ(load(s.https.url("/exact")).size(), kRemoteConfigLimit);
  EXPECT_EQ(load(s.http.url("/empty")), "");
  struct Row {
    std::string url;
    std::string error;
  };
  for (const Row& row : std::vector<Row>{
           {s.http.url("/over"), "config from " + s.http.url("/over") + " exceeds 1 MiB limit (1048577 bytes)"},
           {s.https.url("/not-utf8"),
            "config from " + s.https.url("/not-utf8") + " is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 5"},
           {s.http.url("/missing"), "remote config request to " + s.http.url("/missing") + " returned HTTP 404 Not Found"},
       }) {
    EXPECT_EQ(load_error(row.url), row.error);
  }
  // Credentials in the URL never reach the message.
  const std::string with_secret = "http://user:hunter2@" + s.http.url("/missing?sig=abc").substr(7);
  const std::string message = load_error(with_secret);
  EXPECT_THAT(message, HasSubstr("/missing?sig=\xE2\x80\xA6 returned HTTP 404 Not Found"));
  EXPECT_THAT(message, ::testing::Not(HasSubstr("hunter2")));
}

TEST_F(RemoteLoaderTest, Redirects) {
  Servers s;
  EXPECT_EQ(load(s.http.url("/to-https")), "[pool]\nmax_sessions = 3\n");
  EXPECT_EQ(load(s.https.url("/chain/10")), "chain = 'done'\n");
  const std::string prefix = "failed to fetch remote config from ";
  for (const std::string& url : {s.https.url("/to-http"), s.http.url("/to-file"), s.https.url("/to-file"),
                                 s.http.url("/chain/11")}) {
    EXPECT_THAT(load_error(url), StartsWith(prefix + url + ": ")) << url;
  }
}

TEST_F(RemoteLoaderTest, TlsTrustIsTheCallersSeam) {
  Servers s;
  const auto& pki = velmar::test::test_pki();
  static const Routes none;
  FakeServer wrong_host([](const Req& r, Conn& c) { return answer(r, c, none); },
                        TlsFiles{pki.wrong_host_cert, pki.wrong_host_key});
  EXPECT_EQ(load(s.https.url("/ok", "localhost")), "[pool]\nmax_sessions = 3\n");
  // Without the loopback CA the system store does not know the server.
  EXPECT_THAT(load_error(s.https.url("/ok"), default_fetchers()),
              StartsWith("failed to fetch remote config from " + s.https.url("/ok") + ": "));
  EXPECT_THAT(load_error(wrong_host.url("/ok")),
              StartsWith("failed to fetch remote config from " + wrong_host.url("/ok") + ": "));
}

// Both waits run at once: each takes the whole 10 s limit.
TEST_F(RemoteLoaderTest, SilentAndDrippingServersEndAtTheLimit) {
  Servers s;
  const auto started = std::chrono::steady_clock::now();
  const auto spawn = [&](std::string url) {
    return asio::co_spawn(pool_.get_executor(), load_config_raw_from_source(std::move(url), fetchers()),
                          asio::use_future);
  };
  auto silent = spawn(s.http.url("/silent"));
  auto drip = spawn(s.http.url("/drip"));
  const auto error_of = [](std::future<std::string>& f) -> std::string {
    if (f.wait_for(std::chrono::seconds(25)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 25 s";
      std::abort();
    }
    try {
      f.get();
    } catch (const ConfigError& e) {
      return e.message();
    }
    return "loaded";
  };
  EXPECT_THAT(error_of(silent), StartsWith("failed to fetch remote config from " + s.http.url("/silent") + ": "));
  EXPECT_THAT(error_of(drip), StartsWith("failed to read response body from " + s.http.url("/drip") + ": "));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LE(took, std::chrono::milliseconds(14000));
}

}  // namespace
}  // namespace velmar::core::config
