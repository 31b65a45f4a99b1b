// What a chat user sees of a prompt turn: the tool-activity block above the
// answer, the choice of the text delivered at the end, the text of an empty
// turn, and Discord mention tokens carried into every chunk of a split answer.
// Pure functions; the only side effects are log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/acp/payload.hpp"
#include "core/src/config/config.hpp"

namespace velmar::core::format {

using config::ToolDisplay;

enum class ToolState : std::uint8_t { Running, Completed, Failed };

// One tool call of a turn, in the order the agent started them.
struct ToolEntry {
  std::string id;     // the ACP tool call id
  std::string title;  // already passed through sanitize_title
  ToolState state = ToolState::Running;
  friend bool operator==(const ToolEntry&, const ToolEntry&) = default;
};

// Put at the start of a turn's buffer when its session had to be started anew.
inline constexpr std::string_view kFreshSessionNotice = acp::kFreshSessionNotice;

// Carriage returns deleted, newlines become " ; ", backticks become apostrophes,
// so the title fits one line of inline code.
std::string sanitize_title(std::string_view title);

// One tool line: "🔧 `Read` (×2)...", "✅ `Edit`", "❌ `Bash` (×3)".
std::string render_group(std::string_view title, ToolState state, std::size_t count);

// The tool block, an empty line, and the text with trailing white space removed.
// For an ACP client the text comes back unchanged. `collapse` folds long runs
// of groups into summary lines (streaming previews).
std::string display_for(bool is_acp, std::span<const ToolEntry> entries, std::string_view text,
                        bool collapse, ToolDisplay mode);

// The whole buffer when narration was shown or no tool finished, else the text
// after `answer_start`; a stale offset logs a warning and gives the whole buffer.
std::string_view select_delivery_text(std::string_view buffer, std::size_t answer_start,
                                      bool narration_shown);

struct DeliverySplit {
  std::optional<std::string> reply_target;
  std::string body;
  friend bool operator==(const DeliverySplit&, const DeliverySplit&) = default;
};
// The reply target from the output directives of the whole buffer, and the body
// to deliver (leading directives removed unless only the post-tool answer is sent).
DeliverySplit split_delivery(std::string_view buffer, std::size_t answer_start, bool narration_shown);

// Puts the fresh-session notice back in front of a post-tool answer, which the
// selection cut away.
std::string finalize_body(bool fresh_session, bool narration_shown, std::size_t answer_start,
                          std::string body);

// The text delivered when a turn produced no text.
std::string classify_empty_turn(std::optional<std::string_view> error_text, const acp::TurnResult& result);

// Mention tokens ("<@123>", "<@&9>"; "<@!123>" normalised to "<@123>") outside
// code fences, without repeats, in order of first appearance.
std::vector<std::string> extract_mentions(std::string_view text);

// Length of "\n" + the tokens joined by spaces; 0 for no tokens.
std::size_t mention_footer_len(std::span<const std::string> tokens);

// With two chunks or more, appends to each chunk the tokens it lacks, when the
// footer still fits `limit` characters.
std::vector<std::string> propagate_mentions_to_chunks(std::vector<std::string> chunks,
                                                      std::span<const std::string> tokens,
                                                      std::size_t limit);

// Whether the text holds a mention token anywhere, code fences included.
bool contains_bot_mention(std::string_view text);

}  // namespace velmar::core::format
