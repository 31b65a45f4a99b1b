// Helpers that keep secrets and ids out of log lines and error texts.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The URL as scheme, host and port only (no userinfo, path, query or
// fragment): for a URL whose path may carry a credential. Text that is not an
// absolute URL comes back as "<invalid url>".
std::string url_origin(std::string_view url);

// A program's arguments for a log line: the value of every option whose name
// holds "token", "key", "secret", "password", "auth" or "credential" (any
// case), written "-name=value" / "--name=value" or as the argument after
// "-name" / "--name", replaced by "[redacted]". A literal secret there cannot
// be known for one, so every such value goes.
std::vector<std::string> redact_secret_args(const std::vector<std::string>& args);

// Values that must never be written anywhere: every resolved secret and
// configured credential, registered once at start-up. Every log line (its
// message, spans and field values; names and order kept) and every error or
// chat text passed through `redact_secrets` has each occurrence of a
// registered value, as written, JSON-escaped or percent-encoded, replaced by
// "[redacted]". Values shorter than kMinRegisteredSecret bytes are not
// registered: they would blank ordinary words. Thread-safe.
inline constexpr std::size_t kMinRegisteredSecret = 4;
void register_secret(std::string_view value);
std::string redact_secrets(std::string_view text);
bool has_registered_secrets() noexcept;
// Test seam: forgets every registered value.
void clear_registered_secrets();

// The first 4 bytes of SHA-256(text) as 8 lower-case hex digits.
std::string short_tag(std::string_view text);

// Ids that can be resumed (session ids, conversation keys, channels named
// after sessions) are shown in log lines and error texts by their tag: "#"
// and short_tag of the id without its prefix, so one id gives one tag
// wherever it is logged. `prefixes` are the id's known prefixes ("acp_",
// "sess_"), tried in order; which ids are tagged is the caller's rule:
enum class IdTagging {
  // Only an id that begins with one of the prefixes and has more after it
  // is tagged (by that rest); any other is shown as it is.
  PrefixedOnly,
  // Every id is tagged, by what follows a leading prefix when it has one
  // (by the empty text when nothing does).
  Every,
};
std::string tag_id(std::string_view id, std::span<const std::string_view> prefixes, IdTagging tagging);
// tag_id(PrefixedOnly) of each ":"-separated part of `key`, joined again
// with ":" (a key without ":" is one part).
std::string tag_id_parts(std::string_view key, std::span<const std::string_view> prefixes);

}  // namespace velmar::base::log

template <>
struct fmt::formatter<velmar::base::log::Secret> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velmar::base::log::Secret&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted]", ctx);
  }
};
