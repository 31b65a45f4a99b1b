/*
 * Checks typed input one character at a time and throws ValidationError at the first one outside
 * the allowed set; nothing is trimmed or changed, so a stray space fails.
 */
#include "core/src/setup/validate.hpp"

namespace velmar::core::setup {

void validate_bot_token(std::string_view token) {
  if (token.empty()) throw ValidationError("Token cannot be empty");
  // Bytewise is enough: any byte of a non-ASCII character is refused too.
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/' || c == '=';
    if (!ok)
      throw ValidationError(
          "Token must only contain ASCII letters, numbers, dash, period, underscore, slash, or equals");
  }
}

// Length and leading zeros are not looked at: "007" passes, "-5" does not.
void validate_channel_id(std::string_view id) {
  if (id.empty()) throw ValidationError("Channel ID cannot be empty");
  for (char c : id)
    if (c < '0' || c > '9') throw ValidationError("Channel ID must be numeric only");
}

}  // namespace velmar::core::setup
