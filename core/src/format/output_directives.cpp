/*
 * Strips leading "[[key: value]]" lines from a text and keeps the reply target they name. The scan
 * takes one line at a time and stops at the first that is no directive, a blank one included, or
 * at a directive followed by text on its own line; what remains becomes the body.
 */
#include "core/src/format/output_directives.hpp"

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "core/src/format/log_detail.hpp"

namespace velmar::core::format {
namespace {

using detail::kTarget;

bool valid_reply_target(std::string_view v) noexcept {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

OutputDirectives parse_output_directives(std::string_view text) {
  const auto trim = base::text::trim;
  OutputDirectives out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    const std::string_view t = trim(line);
    const std::size_t close = t.starts_with("[[") ? t.find("]]", 2) : std::string_view::npos;
    // The colon must come before the first "]]": "[[a]] b:c" has none there and starts the body.
    const std::size_t colon = close == std::string_view::npos ? close : t.substr(0, close).find(':', 2);
    if (colon == std::string_view::npos) {
      // Cut from the raw text, so this line keeps its indentation.
      out.body = std::string(text.substr(pos));
      return out;
    }

    const std::string_view key = trim(t.substr(2, colon - 2));
    const std::string_view value = trim(t.substr(colon + 1, close - colon - 1));
    if (key == "reply_to") {
      // A refused value still uses up its line and leaves an earlier valid target in place.
      if (valid_reply_target(value)) out.reply_target = std::string(value);
    } else {
      VLOG_DEBUG(kTarget, "unknown output directive ignored", base::log::kv("key", key));
    }

    const std::string_view trailing = trim(t.substr(close + 2));
    const std::string_view rest = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // "[[reply_to: 7]] Hi\nmore" gives the body "Hi\nmore"; later lines are not searched for
    // directives.
    if (!trailing.empty()) {
      out.body.reserve(trailing.size() + 1 + rest.size());
      out.body.assign(trailing);
      if (!rest.empty()) {
        out.body += '\n';
        out.body += rest;
      }
      return out;
    }
    if (nl == std::string_view::npos) return out;  // every line was a directive
    pos = nl + 1;
  }
}

}  // namespace velmar::core::format
