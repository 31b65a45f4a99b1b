// The sub-command handlers that the entry dispatches to. Each is one function
// so that the issue building a sub-command replaces its body and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"

namespace velmar::app {

// "{name} is not available in this build": the one text for a part that is
// not built yet, `name` as the user typed it ("run", "mcp gmail-native serve").
base::Error not_built(std::string_view name);

// `run`, or no sub-command: the broker's start-up sequence with the
// configuration source ("config.toml" unless --config was given).
boost::asio::awaitable<void> run_broker(std::string config_source);

// `setup`: the interactive setup wizard; nullopt output means "config.toml".
boost::asio::awaitable<void> run_setup(std::optional<std::string> output);

// `agentcore-bridge`: speaks ACP on standard input and output until its input ends.
boost::asio::awaitable<void> run_bridge(std::string runtime_arn, std::string region, std::string command);

// `set` and `get`: one request to a running broker over the control socket.
// They return the exit status: 0, or 1 when the broker refused (after
// printing the refusal); a failed request is thrown.
boost::asio::awaitable<int> control_set(std::string key, std::string value, std::optional<std::string> thread);
boost::asio::awaitable<int> control_get(std::string key, std::optional<std::string> thread);

// `mcp gmail-native serve` and `login`. Their errors are printed by the
// dispatch in the Gmail commands' one-line form.
boost::asio::awaitable<void> gmail_serve(std::string listen);
boost::asio::awaitable<void> gmail_login(std::string redirect_uri);

}  // namespace velmar::app
