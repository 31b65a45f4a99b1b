#include "gateway/src/adapters/lineworks/config.hpp"

#include <exception>

#include "base/crypto/signature.hpp"

namespace velmar::gateway::adapters::lineworks {

bool valid_private_key(std::string_view pem) {
  try {
    return base::crypto::PrivateKey::from_pem(pem).type() == base::crypto::KeyType::Rsa;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velmar::gateway::adapters::lineworks
