/*
 * Prepares the environment an agent process starts with and checks beforehand that its program can
 * be run. The functions keep no state of their own, so each call sees the broker's variables as
 * they are at that moment.
 */
#include "core/src/acp/agent_env.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/text/env.hpp"
#include "core/src/acp/protocol.hpp"
#include "core/src/acp/session_state.hpp"

namespace velmar::core::acp {

std::optional<std::string> missing_agent_program(std::string_view command, std::string_view working_dir) {
  if (command.find('/') == std::string_view::npos) return std::nullopt;
  std::filesystem::path program(command);
  if (program.is_relative()) program = std::filesystem::path(working_dir) / program;
  // With the error_code overload a failing lookup gives false instead of an exception, so it ends
  // in the refusal text too.
  std::error_code ec;
  if (std::filesystem::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0) return std::nullopt;
  return fmt::format("agent program {} does not exist or is not executable (set [agent] command to an agent program)",
                     program.string());
}

std::vector<std::pair<std::string, std::string>> baseline_env(std::string_view cwd) {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("HOME", base::text::env_var("HOME").value_or(std::string(cwd)));
  env.emplace_back("PATH", base::text::env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
  env.emplace_back("USER", base::text::env_var("USER").value_or("agent"));
  return env;
}

std::string expand_env(std::string_view value) {
  // Only a value that is one reference from end to end is expanded: in "${HOME}", 7 characters,
  // the name is the 4 from index 2, while "${HOME}/bin" stays as it is.
  if (value.size() >= 2 && value.starts_with("${") && value.ends_with("}") && value.size() >= 3) {
    std::string_view name = value.substr(2, value.size() - 3);
    if (name.empty()) return {};
    return base::text::env_var(name).value_or("");
  }
  return std::string(value);
}

AgentEnv build_agent_env(const std::map<std::string, std::string>& env, const std::vector<std::string>& inherit_env) {
  AgentEnv out;
  for (const auto& [k, v] : env) out.vars[k] = expand_env(v);
  for (const auto& name : inherit_env) {
    // A configured name wins even when its value expanded to an empty string, and a name listed
    // twice is recorded as inherited only once.
    if (out.vars.contains(name)) continue;
    if (auto v = base::text::env_var(name)) {
      out.vars[name] = *v;
      out.inherited.push_back(name);
    }
  }
  return out;
}

std::optional<boost::json::object> meta_stable_env(const std::optional<boost::json::value>& meta) {
  if (!meta) return std::nullopt;
  const boost::json::value* env = find_pointer(*meta, "/claudeCode/options/env");
  // The next place is tried only when the pointer finds nothing; a value that is not an object
  // ends the search with nullopt.
  if (!env) env = find_pointer(*meta, "/tarkel-ext~1dever/env");
  if (!env) env = find_pointer(*meta, "/tarkel-ext~1session/env");
  if (!env || !env->is_object()) return std::nullopt;
  const boost::json::object* creds = nullptr;
  if (auto* c = find_pointer(*meta, "/velmar-ext~1credentials"); c && c->is_object()) creds = &c->get_object();
  boost::json::object out;
  for (const auto& e : env->get_object())
    if (!creds || !creds->contains(e.key())) out[e.key()] = e.value();
  // Sorting lets environments with the same members compare alike whatever order they were sent
  // in.
  return sorted_copy(out).get_object();
}

}  // namespace velmar::core::acp
