// The per-working-directory MCP configuration that points an agent at the
// broker's MCP facade, and the crash-safe JSON writer used for it. The file
// holds no secret: the token reaches the agent through its environment.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace velmar::core::acp_mcp {

// dir / ".velmar" / "mcp-facade.json"
std::filesystem::path facade_config_path(const std::filesystem::path& dir);

// {"mcpServers":{"velmar":{"headers":{"Authorization":"Bearer ${VELMAR_SESSION_TOKEN}"},"url":url}}}
boost::json::value facade_config(const std::string& facade_url);

// Pretty-printed (two spaces, sorted keys, no trailing newline) through
// base::fs::write_private_atomic (mode 0600; a failing directory sync after
// the rename is only logged). Missing parents are created. Throws
// base::Error; the target is then the old file or absent.
void write_json_atomic_blocking(const std::filesystem::path& target, const boost::json::value& value);
// The same on the runtime's blocking pool.
boost::asio::awaitable<void> write_json_atomic(std::filesystem::path target, boost::json::value value);

boost::asio::awaitable<void> write_facade_mcp_config(std::filesystem::path working_dir, std::string facade_url);

// The start-up lines that say whether browser control is wired.
void report_facade_status(bool facade_configured, const std::filesystem::path& working_dir);

}  // namespace velmar::core::acp_mcp
