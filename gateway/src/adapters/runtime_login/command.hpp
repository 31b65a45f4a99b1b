// A command the operator configured (the sign-in command, its status
// command, each runtime job): a program and its arguments, run without a
// shell, and how such a setting is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar::gateway::adapters::runtime_login {

struct LoginCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const LoginCommand&) const = default;
};

// Trimmed; a text that begins with "[" must be a JSON array of strings
// (else WARN "a command is not a JSON string array; it is ignored" and
// nullopt); any other text is split into words at white space. The first
// element is the program; an empty list is nullopt.
std::optional<LoginCommand> parse_login_command(std::string_view text);

// The environment variable read with parse_login_command; unset or not
// valid text is nullopt.
std::optional<LoginCommand> env_command(std::string_view name);

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool valid_attempt_id(std::string_view id) noexcept;

// The broker's own environment, in order (what operator commands run with).
std::vector<std::pair<std::string, std::string>> own_environment();

}  // namespace velmar::gateway::adapters::runtime_login
