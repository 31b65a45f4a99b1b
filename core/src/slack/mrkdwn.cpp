/*
 * Converts text into the forms Slack takes. markdown_to_mrkdwn runs a fixed chain of regex
 * rewrites, where each step depends on the output of the one before. build_markdown_blocks leaves
 * the markup alone and only splits long text. The other functions classify an error message and
 * look up an emoji name; the compiled patterns and the emoji table are constant once built.
 */
#include "core/src/slack/mrkdwn.hpp"

// Must be defined before pcre2.h is included, since it maps the generic pcre2 names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/json/object.hpp>

#include "base/text/unicode.hpp"
#include "core/src/format/split.hpp"
#include "core/src/slack/adapter.hpp"

namespace velmar::core::slack {

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};

// A compiled pattern with its replacement, applied to every match.
class Rewrite {
 public:
  // Keeps the replacement as a bare pointer, so it must outlive the object; string literals do. A
  // bad pattern throws here, at construction. The JIT result is not checked because matching falls
  // back to the interpreter.
  Rewrite(const char* pattern, const char* replacement) : replacement_(replacement) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr));
    if (!code_) throw std::logic_error("mrkdwn pattern does not compile");
    pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
  }

  std::string apply(const std::string& text) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    std::string out(text.size() + 64, '\0');
    // Two attempts suffice: if the first buffer is too small, the overflow flag makes PCRE2 report
    // the needed length, terminator included, in len, and the second try uses that size. On
    // success len excludes the terminator.
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE len = out.size();
      const int rc = pcre2_substitute(
          code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
          PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, md.get(), nullptr,
          reinterpret_cast<PCRE2_SPTR>(replacement_), PCRE2_ZERO_TERMINATED,
          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
      if (rc >= 0) {
        out.resize(len);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) return text;  // never for these patterns; keep the text
      out.assign(len, '\0');
    }
    return text;
  }

 private:
  std::unique_ptr<pcre2_code, CodeDeleter> code_;
  const char* replacement_;
};

}  // namespace

std::string markdown_to_mrkdwn(std::string_view text) {
  // Bold is first marked with control bytes so that the italic step does not see its asterisks.
  // "**a** *b*" becomes marked a and "*b*", then marked a and "_b_", and the loop below turns the
  // marks into "*a* _b_".
  static const Rewrite bold("\\*\\*(.+?)\\*\\*", "\x01$1\x02");
  static const Rewrite italic("\\*([^*]+?)\\*", "_${1}_");
  static const Rewrite link("\\[([^\\]]+)\\]\\(([^)]+)\\)", "<$2|$1>");
  static const Rewrite heading("(?m)^#{1,6}\\s+(.+)$", "*$1*");
  static const Rewrite fence("```\\w+\\n", "```\n");
  std::string s = bold.apply(std::string(text));
  s = italic.apply(s);
  for (char& c : s) {
    if (c == '\x01' || c == '\x02') c = '*';
  }
  s = link.apply(s);
  // Runs after the italic step, or the "*Title*" made from "# Title" would be rewritten as
  // "_Title_".
  s = heading.apply(s);
  return fence.apply(s);
}

boost::json::array build_markdown_blocks(std::string_view text) {
  boost::json::array blocks;
  auto add = [&](std::string_view piece) {
    boost::json::object b;
    b["type"] = "markdown";
    b["text"] = piece;
    blocks.emplace_back(std::move(b));
  };
  // Text of exactly the limit stays in one piece, and empty text still gives one block with an
  // empty string.
  if (text.size() > kMessageLimit) {
    for (const auto& piece : format::split_message(text, kMessageLimit)) add(piece);
  } else {
    add(text);
  }
  return blocks;
}

bool is_block_payload_rejected(std::string_view message) {
  // Uses the last ": " so that any prefixes are ignored: "a: b: invalid_blocks" is tested as
  // "invalid_blocks". Without a separator the whole message is tested.
  const auto at = message.rfind(": ");
  std::string_view tail = at == std::string_view::npos ? message : message.substr(at + 2);
  tail = base::text::trim(tail);
  return tail == "invalid_blocks" || tail == "msg_blocks_too_long";
}

bool is_block_payload_rejected(const base::Error& error) { return is_block_payload_rejected(error.message()); }

std::string_view unicode_to_slack_emoji(std::string_view emoji) {
  // The count must match the rows: a larger one would leave empty pairs at the end, and an empty
  // emoji would match them.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTable{{
      {"\u26A1", "zap"},
      {"\u2705", "white_check_mark"},
      {"\u274C", "x"},
      {"\U0001F440", "eyes"},
      {"\U0001F914", "thinking_face"},
      {"\U0001F525", "fire"},
      {"\U0001F197", "ok"},
      {"\U0001F631", "scream"},
      {"\U0001F6AB", "no_entry_sign"},
      {"\U0001F60A", "blush"},
      {"\U0001F60E", "sunglasses"},
      {"\U0001FAE1", "saluting_face"},
      {"\U0001F913", "nerd_face"},
      {"\U0001F60F", "smirk"},
      {"\U0001F4AA", "muscle"},
      {"\U0001F9BE", "mechanical_arm"},
      {"\U0001F971", "yawning_face"},
      {"\U0001F628", "fearful"},
      {"\U0001F527", "wrench"},
      {"\U0001F3A4", "microphone"},
      {"\u270C\uFE0F", "v"},
      {"\U0001F468\u200D\U0001F4BB", "technologist"},
  }};
  for (const auto& [e, name] : kTable) {
    // Compares whole byte sequences, so U+270C without its variation selector U+FE0F is not found.
    if (e == emoji) return name;
  }
  return "grey_question";
}

}  // namespace velmar::core::slack
