// WeCom's callback scheme: the SHA-1 signature over token, timestamp, nonce
// and ciphertext, and the AES-256-CBC decryption with its receiver check.
// Pure functions; failures are base::Error with the fixed texts.
#pragma once

#include <string>
#include <string_view>

namespace velmar::gateway::adapters::wecom {

// SHA-1 of the four strings sorted bytewise and concatenated, as 40
// lower-case hex digits, compared with `expected` in constant time after a
// length check.
bool verify_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                      std::string_view encrypt, std::string_view expected);

// The 40 lower-case hex digits the signature of these four strings is.
std::string compute_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                              std::string_view encrypt);

// The message text hidden in `ciphertext` for receiver `corp_id`.
std::string decrypt_message(std::string_view encoding_aes_key, std::string_view ciphertext, std::string_view corp_id);

}  // namespace velmar::gateway::adapters::wecom
