// The texts of ambient mode: the channel list, the instructions, the batch
// prompt and the debug transcript.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/utf8.hpp"
#include "core/src/dispatch/ambient.hpp"

namespace velmar::core::dispatch {
namespace {

using base::log::kv;

// Keeps quoted text from closing the code blocks of the debug transcript. One byte replaces
// another, so lengths stay the same.
std::string replace_backquotes(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '`') c = '\'';
  return out;
}

// Whether `path` lies under `root`, compared by whole components.
bool starts_with_path(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Byte length of the first `n` code points of valid UTF-8 text, and the
// number of code points in all.
std::pair<std::size_t, std::size_t> prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t pos = 0, count = 0, cut = text.size();
  while (pos < text.size()) {
    // Reached at the start of code point n, counted from 0. For "aéb" and n = 2, `cut` is 3 and
    // the final count is 3; a text of n code points or fewer keeps its full size.
    if (count == n) cut = pos;
    base::text::next_code_point(text, pos);
    ++count;
  }
  return {count > n ? cut : text.size(), count};
}

}  // namespace

const std::string_view kDefaultAmbientInstructions =
    "You are in ambient mode. Below is a batch of recent messages from the channel.\n"
    "\n"
    "Rules:\n"
    "- Reply when someone asks a question, needs help, or when you can add useful context\n"
    "- If the conversation is purely social chatter with no question or actionable topic, reply EXACTLY: "
    "[NO_REPLY]\n"
    "- When replying, always @mention the person you are responding to (e.g. <@123456789>) so they get "
    "notified. If multiple people are relevant, mention all of them.\n"
    "- Keep replies concise and natural \u2014 you are joining an ongoing conversation, not starting one\n"
    "- Do not acknowledge that you are in ambient mode\n";

std::set<std::uint64_t> parse_ambient_channels(const std::vector<std::string>& entries) {
  std::set<std::uint64_t> out;
  for (std::string_view e : entries) {
    // One sign is dropped: "+42" is read as 42, while "++42" fails at the digit test.
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    if (e.empty()) continue;
    std::uint64_t v = 0;
    bool ok = true;
    for (char c : e) {
      // The limit is tested before multiplying, so v cannot wrap. With v = 1844674407370955161 a
      // further 5 just fits, giving the largest 64-bit value, and a 6 is refused.
      if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Equal numbers collapse in the set: "42" and "042" make one channel.
    if (ok) out.insert(v);
  }
  return out;
}

std::string load_instructions(std::string_view instructions_file) {
  return load_instructions(instructions_file, base::text::env_var("HOME"));
}

std::string load_instructions(std::string_view file, const std::optional<std::string>& home) {
  std::filesystem::path path;
  // Without a home directory the "~/" stays in the path as written.
  if (file.size() >= 2 && file.starts_with("~/") && home) {
    path = std::filesystem::path(*home) / std::string(file.substr(2));
  } else {
    path = std::string(file);
  }
  const std::string shown = path.string();
  // Only a warning: the file is still loaded.
  if (home && !starts_with_path(path, std::filesystem::path(*home)))
    VLOG_WARN(kLogTarget, "ambient: instructions_file is outside $HOME", kv("path", shown));

  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A file that is not there is a normal case and logged at debug level; the failures below are
  // warnings. All of them fall back to the built-in text, so the caller always gets instructions.
  if (status.type() == std::filesystem::file_type::not_found) {
    VLOG_DEBUG(kLogTarget, "ambient: instructions file not found, using default", kv("path", shown));
    return std::string(kDefaultAmbientInstructions);
  }
  std::ifstream in;
  // Directories are sorted out first because on Linux opening one for reading can succeed and fail
  // only at the read.
  if (!ec && status.type() != std::filesystem::file_type::directory) in.open(path, std::ios::binary);
  if (!in.is_open()) {
    const std::string why = ec                                                        ? ec.message()
                            : status.type() == std::filesystem::file_type::directory ? "Is a directory"
                                                                                      : "cannot open the file";
    VLOG_WARN(kLogTarget, "ambient: failed to read instructions file, using default", kv("path", shown),
              kv("error", why));
    return std::string(kDefaultAmbientInstructions);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (in.bad()) {
    VLOG_WARN(kLogTarget, "ambient: failed to read instructions file, using default", kv("path", shown),
              kv("error", "read failed"));
    return std::string(kDefaultAmbientInstructions);
  }
  // Has to pass before prefix_bytes(), which relies on valid UTF-8.
  if (auto bad = base::text::utf8_error(text)) {
    VLOG_WARN(kLogTarget, "ambient: failed to read instructions file, using default", kv("path", shown),
              kv("error", "stream did not contain valid UTF-8"));
    return std::string(kDefaultAmbientInstructions);
  }
  // The limit counts code points, not bytes: 2000 two-byte characters take 4000 bytes and are kept
  // whole.
  const auto [cut, count] = prefix_bytes(text, kMaxInstructionChars);
  if (count > kMaxInstructionChars) {
    VLOG_WARN(kLogTarget, "ambient: instructions file truncated", kv("path", shown), kv("original_chars", count),
              kv("max", kMaxInstructionChars));
    // `cut` is the start of a code point, so the shortened text remains valid UTF-8.
    text.resize(cut);
  }
  VLOG_INFO(kLogTarget, "ambient: loaded custom instructions", kv("path", shown),
            kv("chars", std::min(count, kMaxInstructionChars)));
  return text;
}

// The batch is only read and its blocks are copied, so flush() can still build the debug
// transcript from it. Two messages with one block between them give three blocks: instructions,
// batch text, attachment.
std::vector<acp::ContentBlock> build_ambient_payload(const std::vector<AmbientMessage>& batch,
                                                     std::string_view instructions) {
  std::vector<acp::ContentBlock> out;
  out.push_back(acp::ContentBlock::text(std::string(instructions)));
  std::string text = fmt::format("[Ambient batch \u2014 {} new messages]\n", batch.size());
  for (const auto& m : batch) {
    text += m.sender_name;
    // Written in Discord's mention form, so the agent can copy it to address the sender, as the
    // built-in instructions ask.
    text += " (<@";
    text += m.sender_id;
    text += ">): ";
    text += m.content;
    text += '\n';
  }
  text += "\n[End of batch \u2014 reply only if you can add meaningful value.\n Otherwise reply exactly: [NO_REPLY]]";
  out.push_back(acp::ContentBlock::text(std::move(text)));
  // The messages' blocks come after the whole text, in message order; nothing in the text says
  // which message a block belongs to.
  for (const auto& m : batch)
    for (const auto& b : m.blocks) out.push_back(b);
  return out;
}

std::string ambient_debug_transcript(const std::vector<AmbientMessage>& batch, std::string_view instructions) {
  // Views into the batch's strings, valid because `batch` outlives the call. Names are not made
  // unique: a sender of three messages is listed three times.
  std::vector<std::string_view> names;
  std::vector<std::string> lines;
  for (const auto& m : batch) {
    names.push_back(m.sender_name);
    lines.push_back(fmt::format("{} (<@{}>): {}", m.sender_name, m.sender_id, replace_backquotes(m.content)));
  }
  std::string text = fmt::format(
      "\U0001F50D **ambient debug** \u2014 flushing {} message(s) from: {}\n**System prompt:**\n```\n{}\n```\n"
      "**Transcript:**\n```\n{}\n```",
      batch.size(), fmt::join(names, ", "), replace_backquotes(instructions), fmt::join(lines, "\n"));
  // Counts bytes. The ending added below takes 15 (a line feed, 3 for the ellipsis, 11 for the
  // word in brackets), hence at most 1915.
  constexpr std::size_t kLimit = 1900;
  if (text.size() > kLimit) {
    // If a three-byte character fills bytes 1899 to 1901, byte 1900 is a continuation byte and the
    // cut moves back to 1899.
    std::size_t cut = kLimit;
    // Back to the start of the character that would straddle the limit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "\n\u2026(truncated)";
  }
  return text;
}

}  // namespace velmar::core::dispatch
