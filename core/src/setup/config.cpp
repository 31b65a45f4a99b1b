/*
 * Builds the text of a starter configuration by appending fixed lines in order, and prepares such
 * text for display with the token hidden. generate_config turns the agent name into a command line
 * through agent_command, then writes string values through quoted and arrays through list. Its
 * result holds the bot token in clear, so it must pass through mask_bot_token before it is shown.
 */
#include "core/src/setup/config.hpp"

#include <fmt/format.h>

#include "core/src/config/config.hpp"
#include "core/src/config/loader.hpp"

namespace velmar::core::setup {

namespace {

// The escaping keeps a quote or backslash inside the value from ending the TOML string early.
std::string quoted(std::string_view value) { return "\"" + config::escape_toml_basic_string(value) + "\""; }

// Two items give an opening line, one indented line for each and a closing bracket; the comma
// after the last item is legal in a TOML array.
void list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) {
    out += fmt::format("{} = []\n", key);
  } else if (items.size() == 1) {
    out += fmt::format("{} = [{}]\n", key, quoted(items.front()));
  } else {
    out += fmt::format("{} = [\n", key);
    for (const auto& item : items) out += fmt::format("    {},\n", quoted(item));
    out += "]\n";
  }
}

}  // namespace

AgentCommand agent_command(std::string_view agent) {
  if (agent == "kiro") return {"kiro-cli", {"acp", "--trust-all-tools"}};
  if (agent == "claude") return {"claude-agent-acp", {}};
  if (agent == "dever") return {"dever-acp", {}};
  if (agent == "gemini") return {"gemini", {"--acp"}};
  return {std::string(agent), {}};
}

std::string generate_config(const std::string& bot_token, std::vector<std::string> allowed_channels,
                            std::string_view agent, const std::string& working_dir, std::uint64_t max_sessions,
                            std::uint64_t session_ttl_hours) {
  const AgentCommand cmd = agent_command(agent);
  // The loader's own defaults, so the file reads back to what it says.
  const config::ReactionEmojis emojis;
  const config::ReactionTiming timing;
  std::string out;
  // A TOML key belongs to the nearest table header above it, so each block of keys must stay under
  // its header.
  out += "[discord]\n";
  out += fmt::format("bot_token = {}\n", quoted(bot_token));
  list(out, "allowed_channels", allowed_channels);
  out += "\n[agent]\n";
  out += fmt::format("command = {}\n", quoted(cmd.command));
  list(out, "args", cmd.args);
  out += fmt::format("working_dir = {}\n", quoted(working_dir));
  out += "\n[pool]\n";
  out += fmt::format("max_sessions = {}\n", max_sessions);
  out += fmt::format("session_ttl_hours = {}\n", session_ttl_hours);
  out += "\n[reactions]\n";
  out += "enabled = true\n";
  out += "remove_after_reply = false\n";
  out += "\n[reactions.emojis]\n";
  out += fmt::format("queued = {}\n", quoted(emojis.queued));
  out += fmt::format("thinking = {}\n", quoted(emojis.thinking));
  out += fmt::format("tool = {}\n", quoted(emojis.tool));
  out += fmt::format("coding = {}\n", quoted(emojis.coding));
  out += fmt::format("web = {}\n", quoted(emojis.web));
  out += fmt::format("done = {}\n", quoted(emojis.done));
  out += fmt::format("error = {}\n", quoted(emojis.error));
  out += "\n[reactions.timing]\n";
  out += fmt::format("debounce_ms = {}\n", timing.debounce_ms);
  out += fmt::format("stall_soft_ms = {}\n", timing.stall_soft_ms);
  out += fmt::format("stall_hard_ms = {}\n", timing.stall_hard_ms);
  out += fmt::format("done_hold_ms = {}\n", timing.done_hold_ms);
  out += fmt::format("error_hold_ms = {}\n", timing.error_hold_ms);
  return out;
}

std::string mask_bot_token(std::string_view text) {
  // Only one final line feed goes: "a\n" is a single line, while "a\n\n" keeps its empty second
  // line and comes out as "a\n".
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return {};
  std::string out;
  std::size_t pos = 0;
  for (bool first = true;; first = false) {
    const auto lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\v' ||
                             rest.front() == '\f' || rest.front() == '\r'))
      rest.remove_prefix(1);
    // The prefix test replaces the whole line, indentation included, and also catches a longer key
    // that begins the same way.
    if (rest.starts_with("bot_token"))
      out += "bot_token = \"***\"";
    else
      out += line;
    // No further line feed means this was the last line; testing after the append keeps that line
    // in the output.
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return out;
}

}  // namespace velmar::core::setup
