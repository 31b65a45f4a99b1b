#include "gateway/src/adapters/lineworks/config.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/crypto/signature.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

TEST(LineWorksKey, OnlyAnRsaPrivateKeyInPemCounts) {
  const auto rsa = base::crypto::PrivateKey::generate_rsa(2048);
  const std::string rsa_pem = rsa.to_pem();
  const struct {
    std::string pem;
    bool valid;
    const char* fault;
  } cases[] = {
      {rsa_pem, true, "an RSA key refused"},
      {base::crypto::PrivateKey::generate_ec_p256().to_pem(), false, "an EC key taken, which cannot sign RS256"},
      {rsa.public_key().to_pem(), false, "the public half taken for the key"},
      {rsa_pem.substr(0, rsa_pem.size() / 2), false, "a cut PEM taken"},
      {"not a key", false, "any text taken"},
      {"", false, "the empty text taken"},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_private_key(c.pem), c.valid) << c.fault;
}

}  // namespace
}  // namespace velmar::gateway::adapters::lineworks
