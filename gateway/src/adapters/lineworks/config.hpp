// The LINE WORKS adapter's own settings: the key check that start-up shares.
#pragma once

#include <string_view>

namespace velmar::gateway::adapters::lineworks {

// Whether `pem` parses as an RSA private key in PEM form, which can sign
// RS256. Start-up asks the same to decide whether LINE WORKS is configured.
bool valid_private_key(std::string_view pem);

}  // namespace velmar::gateway::adapters::lineworks
