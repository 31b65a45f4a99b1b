/*
 * Cuts, measures and rewrites message text on its way to and from Discord. Pattern work goes
 * through replace_all() with regexes compiled once and shared, while the length functions step
 * through UTF-8 with seq_len(). Discord counts UTF-16 units, so character counts and unit counts
 * are kept apart. The functions return new strings and leave the caller's text alone.
 */
#include "core/src/discord/text.hpp"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

#include "core/src/discord/ids.hpp"
#include "base/text/unicode.hpp"

namespace velmar::core::discord {

namespace {

struct CodeFree {
  void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};
struct MatchFree {
  void operator()(pcre2_match_data* m) const noexcept { pcre2_match_data_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// PCRE2_UCP gives \S and \d their Unicode meaning, and the explicit length means the pattern needs
// no terminating zero.
Code compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE at = 0;
  Code c(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &err, &at,
                       nullptr));
  if (!c) std::terminate();  // a fixed pattern: a programming error
  // The result can be ignored: without JIT support pcre2_match() falls back to the interpreter.
  pcre2_jit_compile(c.get(), PCRE2_JIT_COMPLETE);
  return c;
}

// The static is initialised once, on first use, even with several threads; matching only reads the
// compiled code.
const pcre2_code* url_re() {
  static const Code c = compile(kUrlPattern);
  return c.get();
}
const pcre2_code* ansi_re() {
  static const Code c = compile(kAnsiPattern);
  return c.get();
}
const pcre2_code* role_mention_re() {
  static const Code c = compile(kRoleMentionPattern);
  return c.get();
}

// Replaces every match, left to right; `repl` gets the match's ovector.
template <class F>
std::string replace_all(const pcre2_code* code, std::string_view text, F repl) {
  // Match data is written by each match, so every call has its own.
  std::unique_ptr<pcre2_match_data, MatchFree> md(pcre2_match_data_create_from_pattern(code, nullptr));
  std::string out;
  std::size_t pos = 0, copied = 0;
  while (pos <= text.size()) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, md.get(), nullptr);
    // Covers "no match" and also errors such as invalid UTF-8; the uncopied rest is then appended
    // unchanged.
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    out.append(text.substr(copied, ov[0] - copied));
    repl(out, text, ov);
    copied = ov[1];
    pos = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  out.append(text.substr(copied));
  return out;
}

void erase_all(std::string& s, std::string_view needle) {
  // An empty needle would be found at the same place forever.
  if (needle.empty()) return;
  std::string out;
  std::size_t from = 0;
  // One pass that does not rescan text joined by a removal: erasing "ab" from "aabb" leaves "ab".
  for (std::size_t at; (at = s.find(needle, from)) != std::string::npos; from = at + needle.size()) {
    out.append(s, from, at - from);
  }
  out.append(s, from);
  s = std::move(out);
}

// Byte length of the UTF-8 sequence that starts with `c` (1 for a stray byte).
std::size_t seq_len(unsigned char c) noexcept {
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) return 2;
  if ((c >> 4) == 14) return 3;
  if ((c >> 3) == 30) return 4;
  return 1;
}

}  // namespace

chat::MessageRef discord_msg_ref(const Message& message) {
  chat::MessageRef ref;
  ref.channel.platform = "discord";
  ref.channel.channel_id = id_text(message.channel_id);
  ref.message_id = id_text(message.id);
  return ref;
}

std::string truncate_for_discord(std::string_view text, std::size_t max) {
  std::size_t count = 0, cut = 0;
  for (std::size_t i = 0; i < text.size(); i += seq_len(static_cast<unsigned char>(text[i]))) {
    // Remembers where character number max starts, in case the text proves too long. With max 5,
    // "abcdefg" is cut at byte 4 and becomes "abcd…".
    if (max > 0 && count == max - 1) cut = i;
    ++count;
  }
  if (count <= max) return std::string(text);
  std::string out(text.substr(0, max == 0 ? 0 : cut));
  out += "\u2026";
  return out;
}

std::string ensure_url_separation(std::string_view text) {
  return replace_all(url_re(), text, [](std::string& out, std::string_view t, const PCRE2_SIZE* ov) {
    out.append(t.substr(ov[2], ov[3] - ov[2]));
    out += '\n';
    out.append(t.substr(ov[4], ov[5] - ov[4]));
  });
}

std::string resolve_mentions(std::string_view text, std::uint64_t bot_id, const std::set<std::uint64_t>& role_ids) {
  std::string s(text);
  erase_all(s, "<@" + id_text(bot_id) + ">");
  erase_all(s, "<@!" + id_text(bot_id) + ">");
  // Has to run before the general pattern, which would turn these roles into "@(role)" too. With
  // bot 5 and role 7, "<@5> hi <@&8>" ends as "hi @(role)".
  for (auto role : role_ids) erase_all(s, "<@&" + id_text(role) + ">");
  s = replace_all(role_mention_re(), s, [](std::string& out, std::string_view, const PCRE2_SIZE*) { out += "@(role)"; });
  return std::string(base::text::trim(s));
}

bool is_thread_already_exists_error(const base::Error& error) {
  const auto& m = error.message();
  return m.find("160004") != std::string::npos || m.find("already been created") != std::string::npos;
}

std::size_t utf16_length(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto len = seq_len(static_cast<unsigned char>(text[i]));
    // Four UTF-8 bytes mean a code point above U+FFFF, which UTF-16 writes as a surrogate pair.
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

std::string strip_ansi_codes(std::string_view text) {
  return replace_all(ansi_re(), text, [](std::string&, std::string_view, const PCRE2_SIZE*) {});
}

std::string truncate_to_utf16_budget(std::string_view body, std::string_view prefix, std::string_view suffix,
                                     std::size_t budget) {
  // Subtraction that stops at 0, so a prefix and suffix longer than the budget leave no room for
  // the body instead of wrapping round. A budget of 2000 with 10 and 20 units leaves 1970.
  const auto less = [](std::size_t a, std::size_t b) { return a > b ? a - b : 0; };
  const std::size_t room = less(less(budget, utf16_length(prefix)), utf16_length(suffix));
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < body.size()) {
    const auto len = seq_len(static_cast<unsigned char>(body[i]));
    const std::size_t w = len == 4 ? 2 : 1;
    // Stops before a pair that has only one unit left, so a character is never halved.
    if (units + w > room) break;
    units += w;
    i += len;
  }
  // A sequence broken off at the end of `body` can carry i past its size.
  return std::string(body.substr(0, std::min(i, body.size())));
}

}  // namespace velmar::core::discord
