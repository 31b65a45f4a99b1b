#include "core/src/acp/redact.hpp"

#include "base/log/redact.hpp"

namespace velmar::core::acp {

std::string hash_tag(std::string_view text) { return "#" + base::log::short_tag(text); }

std::string redact_session_ids(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t pos = 0;
  for (;;) {
    auto colon = key.find(':', pos);
    std::string_view part = key.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (part.size() > 4 && part.starts_with("acp_"))
      out += hash_tag(part.substr(4));
    else if (part.size() > 5 && part.starts_with("sess_"))
      out += hash_tag(part.substr(5));
    else
      out += part;
    if (colon == std::string_view::npos) break;
    out += ':';
    pos = colon + 1;
  }
  return out;
}

}  // namespace velmar::core::acp
