// The velmar command line: sub-commands, their arguments and options, the help
// pages and the version. Parsing only checks the shape of the command line;
// every value is plain text, checked (if at all) by the handler that gets it.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmar::app {

inline constexpr const char* kProgramName = "velmar";
inline constexpr const char* kVersion = "0.10.0";

struct Run {
  std::optional<std::string> config;  // absent: the handler uses "config.toml"
};
struct Setup {
  std::optional<std::string> output;  // absent: the handler uses "config.toml"
};
struct AgentcoreBridge {
  std::string runtime_arn;
  std::string region;
  std::string command;
};
struct Set {
  std::string key;
  std::string value;
  std::optional<std::string> thread;
};
struct Get {
  std::string key;
  std::optional<std::string> thread;
};

struct Serve {
  std::string listen;
};
struct Login {
  std::string redirect_uri;
};
using GmailNativeCommand = std::variant<Serve, Login>;
struct GmailNative {
  GmailNativeCommand command;
};
using McpCommand = std::variant<GmailNative>;
struct Mcp {
  McpCommand command;
};

// In the order the help lists them.
using Commands = std::variant<Run, Setup, AgentcoreBridge, Set, Get, Mcp>;

struct Cli {
  std::optional<Commands> command;  // none: behave as `run` without options
};

// The parser handled the command line itself (help, version, a parse error):
// print `out` on standard output and `err` on standard error, then end the
// process with `status` before any handler runs.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseResult = std::variant<Cli, ParseExit>;

// `args` are the words after the program name.
ParseResult parse_command_line(const std::vector<std::string>& args);
ParseResult parse_command_line(int argc, const char* const* argv);

}  // namespace velmar::app
