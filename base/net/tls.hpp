// TLS contexts for outbound and inbound connections (OpenSSL 3).
//
// Client contexts verify the peer against the system trust store; OpenSSL's
// default paths honour SSL_CERT_FILE and SSL_CERT_DIR. Each connection must
// also be given the host it meant to reach (prepare_client), which sets SNI and
// the host-name check: a context alone never checks names.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace velmar::base::net {

class TlsError : public Error {
 public:
  using Error::Error;
};

struct ClientTlsOptions {
  // Test seam: an extra PEM file of trust anchors (a loopback CA), trusted in
  // addition to the system store. Empty: the system store only.
  std::string extra_ca_file;
};

// A client context: TLS 1.2 or newer, peer verification on. Throws TlsError.
std::shared_ptr<boost::asio::ssl::context> make_client_tls_context(const ClientTlsOptions& options = {});

// A server context from a PEM certificate chain and its private key.
// Throws TlsError when a file cannot be read or the key does not match.
std::shared_ptr<boost::asio::ssl::context> make_server_tls_context(const std::string& cert_chain_file,
                                                                   const std::string& private_key_file);

// Per connection, before the handshake: SNI (names only, never IP literals) and
// the check that the peer's certificate is for `host` (a DNS name or an IP
// literal, IPv6 without brackets). Throws TlsError.
void prepare_client(ssl_st* ssl, std::string_view host);

// The text of the last TLS verification failure on this connection, for error
// messages ("certificate verify failed: Hostname mismatch"); empty when none.
std::string verify_failure(ssl_st* ssl);

}  // namespace velmar::base::net
