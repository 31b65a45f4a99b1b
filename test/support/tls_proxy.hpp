// The CONNECT proxy of test/peers/connect_proxy.mjs, run as a Node child: a
// test points the standard proxy variables at it, and a client reaching an
// outside host name (discord.com, files.slack.com) gets a TLS session with a
// certificate of the test CA for that name, whose stream goes to a loopback
// port. CONNECTs to any other host are refused and recorded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velmar::test {

class TempDir;

class ConnectProxy {
 public:
  struct Route {
    std::string host;          // the outside name, e.g. "discord.com"
    std::uint16_t port = 443;  // the port the client asks for
    std::uint16_t target_port = 0;  // on 127.0.0.1
    bool target_tls = false;        // the loopback port speaks TLS with a test_pki() certificate
  };

  // Starts the proxy; throws when node is missing or it does not listen within 30 s.
  explicit ConnectProxy(std::vector<Route> routes);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT", the value for HTTPS_PROXY.
  std::string url() const;
  // The authorities ("host:port") of every CONNECT so far, in order, and of those it refused.
  std::vector<std::string> connects() const;
  std::vector<std::string> refused() const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::FILE* child_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace velmar::test
