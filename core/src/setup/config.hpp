// The starter configuration file that the setup wizard writes: the [discord],
// [agent], [pool] and [reactions] sections, laid out exactly, with keys as the
// configuration loader reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::core::setup {

struct AgentCommand {
  std::string command;
  std::vector<std::string> args;
};

// "kiro", "claude", "dever", "gemini" have their own command lines; any other
// name is its own command with no arguments.
AgentCommand agent_command(std::string_view agent);

// The whole file: four sections and the two nested reaction tables, every
// key written, lists of two or more elements over several lines.
std::string generate_config(const std::string& bot_token, std::vector<std::string> allowed_channels,
                            std::string_view agent, const std::string& working_dir, std::uint64_t max_sessions,
                            std::uint64_t session_ttl_hours);

// The text for display: every line whose text (after leading white space)
// begins with "bot_token" becomes `bot_token = "***"`. Lines are joined with
// line feeds, without one at the end.
std::string mask_bot_token(std::string_view text);

}  // namespace velmar::core::setup
