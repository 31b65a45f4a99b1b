// Discord ids (snowflakes): unsigned 64-bit numbers carried as decimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace velmar::core::discord {

inline constexpr std::string_view kLogTarget = "velmar_core::discord";

class InvalidIdError : public base::Error {
 public:
  explicit InvalidIdError(std::string_view text);
};

// The whole text must be an unsigned decimal that fits in 64 bits (one
// leading "+" allowed) and is not 0. Throws InvalidIdError, so a bad id never
// reaches a request path.
std::uint64_t parse_id(std::string_view text);
// The same as a value: 0 when the text is not an id.
std::uint64_t try_parse_id(std::string_view text) noexcept;

inline std::string id_text(std::uint64_t id) { return std::to_string(id); }

}  // namespace velmar::core::discord
