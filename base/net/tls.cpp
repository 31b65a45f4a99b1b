#include "base/net/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velmar::base::net {
namespace {

std::string openssl_errors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown OpenSSL error") : out;
}

[[noreturn]] void fail(std::string message) {
  throw TlsError(std::move(message), {openssl_errors()});
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> make_client_tls_context(const ClientTlsOptions& options) {
  ERR_clear_error();
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) fail("cannot set the minimum TLS version");
  // Reads SSL_CERT_FILE / SSL_CERT_DIR when set, else the distribution's store.
  if (SSL_CTX_set_default_verify_paths(native) != 1) fail("cannot load the system trust store");
  if (!options.extra_ca_file.empty() &&
      SSL_CTX_load_verify_locations(native, options.extra_ca_file.c_str(), nullptr) != 1) {
    fail(fmt::format("cannot load the CA file {}", options.extra_ca_file));
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

std::shared_ptr<boost::asio::ssl::context> make_server_tls_context(const std::string& cert_chain_file,
                                                                   const std::string& private_key_file) {
  ERR_clear_error();
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) fail("cannot set the minimum TLS version");
  if (SSL_CTX_use_certificate_chain_file(native, cert_chain_file.c_str()) != 1) {
    fail(fmt::format("cannot load the certificate chain {}", cert_chain_file));
  }
  const bool loaded = SSL_CTX_use_PrivateKey_file(native, private_key_file.c_str(), SSL_FILETYPE_PEM) == 1;
  if (!loaded && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
    fail(fmt::format("cannot load the private key {}", private_key_file));
  }
  if (!loaded || SSL_CTX_check_private_key(native) != 1) {
    fail(fmt::format("the private key {} does not match the certificate {}", private_key_file, cert_chain_file));
  }
  return ctx;
}

void prepare_client(ssl_st* ssl, std::string_view host_view) {
  ERR_clear_error();
  const std::string host(host_view);
  if (host.empty()) throw TlsError("cannot check the TLS peer: the host is empty");
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) fail(fmt::format("cannot check the TLS peer {}", host));
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) fail(fmt::format("cannot set SNI for {}", host));
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) fail(fmt::format("cannot check the TLS peer {}", host));
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
}

std::string verify_failure(ssl_st* ssl) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(result));
}

}  // namespace velmar::base::net
