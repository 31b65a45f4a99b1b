// Helpers that keep secrets and ids out of log lines and error texts.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmar::base::log {

// A secret value: it is never formatted, only handed to the code that must use it.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& expose() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }
  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string value_;
};

// The URL with its userinfo removed and every query parameter's value replaced
// by "…" (names kept). Text that is not a URL comes back as "<invalid url>".
std::string redact_url(std::string_view url);

// The first 4 bytes of SHA-256(text) as 8 lower-case hex digits (the id tag).
std::string short_tag(std::string_view text);

}  // namespace velmar::base::log

template <>
struct fmt::formatter<velmar::base::log::Secret> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velmar::base::log::Secret&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted]", ctx);
  }
};
