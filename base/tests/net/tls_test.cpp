/*
 * Builds server and client TLS contexts from certificate and key files and checks the returned
 * context or the message of the TlsError. No handshake takes place.
 */
#include "base/net/tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include "test/support/temp_dir.hpp"
#include "test/support/tls.hpp"

namespace velmar::base::net {
namespace {

TEST(TlsContext, ServerContextLoadsAMatchingPair) {
  const auto& pki = test::test_pki();
  EXPECT_NE(make_server_tls_context(pki.server_cert, pki.server_key), nullptr);
}

TEST(TlsContext, ServerContextRefusesAKeyOfAnotherCertificate) {
  const auto& pki = test::test_pki();
  try {
    make_server_tls_context(pki.server_cert, pki.wrong_host_key);
    FAIL() << "accepted";
  } catch (const TlsError& e) {
    EXPECT_NE(e.message().find("does not match"), std::string::npos) << e.message();
  }
}

TEST(TlsContext, MissingFilesAreNamedInTheError) {
  test::TempDir dir;
  const std::string missing = (dir / "absent.pem").string();
  try {
    // The same path serves as certificate and key, so the check does not depend on which is loaded
    // first.
    make_server_tls_context(missing, missing);
    FAIL() << "accepted";
  } catch (const TlsError& e) {
    EXPECT_NE(e.message().find(missing), std::string::npos) << e.message();
  }
  try {
    make_client_tls_context({.extra_ca_file = missing});
    FAIL() << "accepted";
  } catch (const TlsError& e) {
    EXPECT_NE(e.message().find(missing), std::string::npos) << e.message();
  }
}

TEST(TlsContext, ClientContextVerifiesPeers) {
  auto ctx = make_client_tls_context({.extra_ca_file = test::test_pki().ca_cert});
  // The mode is a set of flags, so just this bit is compared. Without it an OpenSSL client carries
  // on with the handshake even when the server's certificate fails verification.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

}  // namespace
}  // namespace velmar::base::net
