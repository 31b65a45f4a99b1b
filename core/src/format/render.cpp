/*
 * Turns an agent's raw output and tool entries into the text of a chat message. display_for puts
 * tool lines above the answer, while split_delivery reads the reply target and uses
 * select_delivery_text to drop what precedes the answer. The mention helpers share scan_mentions,
 * which brings tokens into one spelling, so that tokens collected from a whole text can be
 * compared and added to its chunks. Offsets are bytes; the chunk limit counts characters.
 */
#include "core/src/format/render.hpp"

#include "base/log/log.hpp"
#include "core/src/format/output_directives.hpp"
#include "core/src/format/split.hpp"
#include "base/text/unicode.hpp"
#include "core/src/format/log_detail.hpp"

namespace velmar::core::format {
namespace log = base::log;
namespace {

using detail::kTarget;

// The title is a view, so the entries must outlive the groups.
struct Group {
  std::string_view title;
  ToolState state;
  std::size_t count;
};

std::vector<Group> group_entries(std::span<const ToolEntry> entries) {
  std::vector<Group> groups;
  for (const auto& e : entries) {
    // Merges neighbours only: a, a, b, a gives three groups, which keeps the order of the calls.
    if (!groups.empty() && groups.back().state == e.state && groups.back().title == e.title)
      ++groups.back().count;
    else
      groups.push_back(Group{e.title, e.state, 1});
  }
  return groups;
}

// "✅ 4 · ❌ 1": the parts whose count is not 0, joined by " · ".
void append_counts(std::string& out, std::size_t completed, std::size_t failed, std::size_t running) {
  bool first = true;
  auto part = [&](std::string_view icon, std::size_t n) {
    if (n == 0) return;
    if (!first) out += " \u00b7 ";
    first = false;
    out += icon;
    out += ' ';
    out += std::to_string(n);
  };
  part("\u2705", completed);
  part("\u274c", failed);
  part("\U0001f527", running);
}

void append_group_line(std::string& out, const Group& g) {
  out += render_group(g.title, g.state, g.count);
  out += '\n';
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Calls `on_token` for every mention token of `s`, left to right, until it
// returns false.
template <class F>
void scan_mentions(std::string_view s, F&& on_token) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  // Leaves room to read s[i + 2] below.
  while (i + 2 < n) {
    if (s[i] != '<' || s[i + 1] != '@') {
      ++i;
      continue;
    }
    std::size_t j = i + 2;
    bool role = false;
    // "<@!5>" becomes "<@5>", so both spellings count as one mention; '&' stays because it marks a
    // role.
    if (s[j] == '&' || s[j] == '!') {
      role = s[j] == '&';
      ++j;
    }
    std::size_t k = j;
    while (k < n && is_digit(s[k])) ++k;
    if (k > j && k < n && s[k] == '>') {
      std::string token = role ? "<@&" : "<@";
      token.append(s.substr(j, k - j));
      token += '>';
      if (!on_token(std::move(token))) return;
      i = k + 1;
    } else {
      // Goes on right after the marker, not after the digits, so "<@<@5>" still yields "<@5>".
      i = j;
    }
  }
}

}  // namespace

// Makes a title fit for the one-line code span of render_group, which inserts it unchanged: a
// backtick would end the span early and a line break would split the line. "a\r\nb" becomes "a ;
// b".
std::string sanitize_title(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    if (c == '\r') continue;
    if (c == '\n')
      out += " ; ";
    else if (c == '`')
      out += '\'';
    else
      out += c;
  }
  return out;
}

// Three running calls titled ls give "🔧 `ls` (×3)...".
std::string render_group(std::string_view title, ToolState state, std::size_t count) {
  std::string line;
  switch (state) {
    case ToolState::Running: line = "\U0001f527 `"; break;
    case ToolState::Completed: line = "\u2705 `"; break;
    case ToolState::Failed: line = "\u274c `"; break;
  }
  line += title;
  line += '`';
  if (count > 1) {
    line += " (\u00d7";
    line += std::to_string(count);
    line += ')';
  }
  // The dots stay last, after the count.
  if (state == ToolState::Running) line += "...";
  return line;
}

std::string display_for(bool is_acp, std::span<const ToolEntry> entries, std::string_view text,
                        bool collapse, ToolDisplay mode) {
  // Returned as it is: no tool lines, and trailing white space stays.
  if (is_acp) return std::string(text);
  const std::string_view answer = base::text::trim_end(text);
  std::string out;
  if (!entries.empty() && mode != ToolDisplay::None) {
    std::size_t completed = 0, failed = 0, running = 0;
    for (const auto& e : entries) {
      if (e.state == ToolState::Completed) ++completed;
      else if (e.state == ToolState::Failed) ++failed;
      else ++running;
    }
    out.reserve(answer.size() + 64 * std::min<std::size_t>(entries.size(), 8));
    if (mode == ToolDisplay::Compact) {
      append_counts(out, completed, failed, running);
      out += " tool(s)\n";
    } else {
      const auto groups = group_entries(entries);
      if (!collapse) {
        for (const auto& g : groups) append_group_line(out, g);
      } else {
        // Collapsing lists finished groups before running ones, whatever their order in `entries`.
        // The pointers refer into `groups`, which must not change from here on.
        std::vector<const Group*> done, live;
        for (const auto& g : groups) (g.state == ToolState::Running ? live : done).push_back(&g);
        // The limit of 3 is on groups, but the summary counts entries: four groups made of 5
        // completed and 1 failed calls read "✅ 5 · ❌ 1 tool(s) completed". Running calls are
        // passed as 0 because they get their own lines below.
        if (done.size() > 3) {
          append_counts(out, completed, failed, 0);
          out += " tool(s) completed\n";
        } else {
          for (const auto* g : done) append_group_line(out, *g);
        }
        // Shows the last three running groups and sums the calls of the others: groups of 2, 1, 1,
        // 1 and 1 calls give "3 more running".
        if (live.size() > 3) {
          std::size_t hidden = 0;
          for (std::size_t i = 0; i + 3 < live.size(); ++i) hidden += live[i]->count;
          out += "\U0001f527 ";
          out += std::to_string(hidden);
          out += " more running\n";
          for (std::size_t i = live.size() - 3; i < live.size(); ++i) append_group_line(out, *live[i]);
        } else {
          for (const auto* g : live) append_group_line(out, *g);
        }
      }
    }
    // Each tool line already ends in a line break, so this one leaves a blank line before the
    // answer.
    if (!out.empty()) out += '\n';
  }
  out += answer;
  return out;
}

// Returns a view into `buffer`, which must outlive it. An `answer_start` of 0 means there is
// nothing to cut.
std::string_view select_delivery_text(std::string_view buffer, std::size_t answer_start,
                                      bool narration_shown) {
  if (narration_shown || answer_start == 0) return buffer;
  // The offset may equal the size, which gives an empty answer; that is tested before the byte is
  // read. An offset on a UTF-8 continuation byte (10xxxxxx) is refused, as 1 is in "é" (C3 A9),
  // since cutting there would split the character.
  if (answer_start <= buffer.size() &&
      (answer_start == buffer.size() || (static_cast<unsigned char>(buffer[answer_start]) & 0xC0) != 0x80))
    return buffer.substr(answer_start);
  VLOG_WARN(kTarget, "stale answer_start offset; delivering full buffer", log::kv("answer_start", answer_start),
            log::kv("full_len", buffer.size()));
  return buffer;
}

DeliverySplit split_delivery(std::string_view buffer, std::size_t answer_start, bool narration_shown) {
  // Parsed from the whole buffer because directives stand at its start, which the cut removes. In
  // "[[reply_to: 7]]\nthinking\nDone" with `answer_start` 25 the target is "7" and the body
  // "Done".
  OutputDirectives whole = parse_output_directives(buffer);
  const std::string_view selected = select_delivery_text(buffer, answer_start, narration_shown);
  DeliverySplit out;
  out.reply_target = std::move(whole.reply_target);
  if (answer_start != 0 && !narration_shown)
    out.body = std::string(selected);
  else if (selected.data() == buffer.data() && selected.size() == buffer.size())
    out.body = std::move(whole.body);
  else
    out.body = parse_output_directives(selected).body;
  return out;
}

std::string finalize_body(bool fresh_session, bool narration_shown, std::size_t answer_start,
                          std::string body) {
  // The same condition under which split_delivery takes its body from the selected text; otherwise
  // the body goes back unchanged.
  if (fresh_session && !narration_shown && answer_start != 0) return std::string(kFreshSessionNotice) + body;
  return body;
}

std::string classify_empty_turn(std::optional<std::string_view> error_text, const acp::TurnResult& result) {
  // An error text wins over the turn's result, even when it is present but empty.
  if (error_text) return "\u26a0\ufe0f " + std::string(*error_text);
  if (result.is_silent_failure())
    return "\u26a0\ufe0f The agent did not produce a response. This usually indicates a backend configuration "
           "issue \u2014 not an intentional empty reply. Please try again later.";
  return "_(no response)_";
}

// Collects each mention once, in order of first appearance. Code fences are skipped: a line
// starting with three backticks switches the state and is not scanned itself, and a fence left
// open hides the rest of the text.
std::vector<std::string> extract_mentions(std::string_view text) {
  std::vector<std::string> tokens;
  bool in_fence = false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.starts_with("```")) {
      in_fence = !in_fence;
    } else if (!in_fence) {
      scan_mentions(line, [&](std::string token) {
        for (const auto& t : tokens)
          if (t == token) return true;
        tokens.push_back(std::move(token));
        return true;
      });
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return tokens;
}

// Size of the longest footer propagate_mentions_to_chunks can add, with one separator per token:
// "<@1>" and "<@&22>" need 4 + 6 + 2 = 12. A chunk at least this far below the limit has room for
// it.
std::size_t mention_footer_len(std::span<const std::string> tokens) {
  if (tokens.empty()) return 0;
  std::size_t n = tokens.size();
  for (const auto& t : tokens) n += t.size();
  return n;
}

std::vector<std::string> propagate_mentions_to_chunks(std::vector<std::string> chunks,
                                                      std::span<const std::string> tokens,
                                                      std::size_t limit) {
  // A single chunk needs no footer, as nothing was split off from its mentions.
  if (tokens.empty() || chunks.size() < 2) return chunks;
  for (auto& chunk : chunks) {
    std::string footer;
    for (const auto& t : tokens) {
      // Adds just the tokens this chunk lacks. The footer goes on whole or, if it would pass the
      // limit, not at all.
      if (chunk.find(t) != std::string::npos) continue;
      footer += footer.empty() ? "\n" : " ";
      footer += t;
    }
    // Tokens are ASCII: the footer's bytes are its characters.
    if (!footer.empty() && char_count(chunk) + footer.size() <= limit) chunk += footer;
  }
  return chunks;
}

// True for any mention token, a user's or a role's, and also inside code fences, unlike
// extract_mentions. Returning false stops the scan at the first one.
bool contains_bot_mention(std::string_view text) {
  bool found = false;
  scan_mentions(text, [&](std::string) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace velmar::core::format
