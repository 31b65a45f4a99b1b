#include "core/src/discord/ids.hpp"

#include <fmt/format.h>

#include "base/text/env.hpp"

namespace velmar::core::discord {

InvalidIdError::InvalidIdError(std::string_view text) : base::Error(fmt::format("invalid Discord id: \"{}\"", text)) {}

std::uint64_t try_parse_id(std::string_view text) noexcept {
  auto v = base::text::parse_unsigned(text);
  return v ? *v : 0;
}

std::uint64_t parse_id(std::string_view text) {
  const auto v = try_parse_id(text);
  if (v == 0) throw InvalidIdError(text);
  return v;
}

}  // namespace velmar::core::discord
