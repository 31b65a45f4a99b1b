// The two character rules the setup wizard applies to what the user types.
#pragma once

#include <string_view>

#include "base/error/error.hpp"

namespace velmar::core::setup {

class ValidationError : public base::Error {
 public:
  using base::Error::Error;
};

// ASCII letters, digits and "-._/="; not empty, not trimmed. Throws
// ValidationError ("Token cannot be empty", or the character rule).
void validate_bot_token(std::string_view token);

// ASCII digits only, not empty. Throws ValidationError.
void validate_channel_id(std::string_view id);

}  // namespace velmar::core::setup
