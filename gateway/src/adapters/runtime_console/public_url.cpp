#include "base/text/unicode.hpp"
#include "gateway/src/adapters/runtime_console/console.hpp"
#include "gateway/src/adapters/runtime_console/guards.hpp"

namespace velmar::gateway::adapters::runtime_console {

namespace {

constexpr std::size_t kMaxPathBytes = 256;

bool ascii_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool authority_char(char c) noexcept {
  return ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
}

bool path_char(char c) noexcept { return ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~'; }

}  // namespace

std::optional<std::string> normalize_public_url(std::string_view text) {
  const auto t = base::text::trim(text);
  const auto sep = t.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto scheme = ascii_lower(t.substr(0, sep));
  std::string_view mapped;
  if (scheme == "ws" || scheme == "http") {
    mapped = "ws";
  } else if (scheme == "wss" || scheme == "https") {
    mapped = "wss";
  } else {
    return std::nullopt;
  }
  const auto rest = t.substr(sep + 3);
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  auto path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  path = path.substr(0, path.find_first_of("?#"));
  if (authority.empty()) return std::nullopt;
  for (const char c : authority) {
    if (!authority_char(c)) return std::nullopt;  // "@" among them
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string full = path.empty() ? std::string("/acp") : "/" + std::string(path);
  if (full.size() > kMaxPathBytes) return std::nullopt;
  for (const char c : full) {
    if (!path_char(c)) return std::nullopt;
  }
  return std::string(mapped) + "://" + ascii_lower(authority) + full;
}

}  // namespace velmar::gateway::adapters::runtime_console
