// The process side of an agent start: the cleared base environment, the
// expansion of configured values, the extra variables an agent receives and
// the environment part of a session's metadata that decides whether a
// running agent still fits a request.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace velmar::core::acp {

// The start-up refusal of an agent command that names a file (a path: it
// holds "/"; a relative one is taken from `working_dir`, where the agent
// starts) that is not an executable regular file; nullopt otherwise. A bare
// name is looked up on PATH only when an agent starts.
std::optional<std::string> missing_agent_program(std::string_view command, std::string_view working_dir);

// HOME, PATH and USER from the broker, in this order, with their fallbacks
// (the working directory, "/usr/local/bin:/usr/bin:/bin", "agent").
std::vector<std::pair<std::string, std::string>> baseline_env(std::string_view cwd);

// A whole-value "${NAME}" becomes NAME's value ("" when unset); anything else
// is returned unchanged.
std::string expand_env(std::string_view value);

struct AgentEnv {
  std::map<std::string, std::string> vars;
  std::vector<std::string> inherited;
};
// Configured values (expanded) win over inherited names; inherited names the
// broker lacks are skipped.
AgentEnv build_agent_env(const std::map<std::string, std::string>& env, const std::vector<std::string>& inherit_env);

// The environment object of the metadata (at "/claudeCode/options/env", else
// "tarkel-ext/dever".env, else "tarkel-ext/session".env) without credential
// names, members sorted by name.
std::optional<boost::json::object> meta_stable_env(const std::optional<boost::json::value>& meta);

}  // namespace velmar::core::acp
