/*
 * Builds the JSON entry that points an agent at the facade, writes it under the working directory
 * and logs how to put it to use. write_facade_mcp_config computes path and content first, then
 * hands both to write_json_atomic, which does the file work on the blocking pool.
 * report_facade_status works out the same path by itself, so the logged path matches the written
 * one only if both get the same directory.
 */
#include "core/src/acp_mcp/facade_config.hpp"

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/log/log.hpp"
#include "core/src/acp/protocol.hpp"
#include "base/json/write.hpp"

namespace velmar::core::acp_mcp {

namespace json = boost::json;
namespace log = base::log;

namespace {
constexpr const char* kTarget = "velmar_core::acp_mcp";

}  // namespace

std::filesystem::path facade_config_path(const std::filesystem::path& dir) { return dir / ".velmar" / "mcp-facade.json"; }

json::value facade_config(const std::string& facade_url) {
  // The placeholder is written literally and nothing here fills it in, so the content depends on
  // the URL alone and not on the session.
  json::object velmar{{"headers", json::object{{"Authorization", "Bearer ${VELMAR_SESSION_TOKEN}"}}}, {"url", facade_url}};
  return json::object{{"mcpServers", json::object{{"velmar", std::move(velmar)}}}};
}

// Only an empty file name marks a directory: "cfg/" becomes "cfg/mcp.json", while "cfg" is taken
// as the file itself even if a directory of that name exists.
void write_json_atomic_blocking(const std::filesystem::path& target, const json::value& value) {
  // A directory as the target means the file "mcp.json" in it.
  const std::filesystem::path file = target.filename().empty() ? target.parent_path() / "mcp.json" : target;
  const std::filesystem::path dir = file.parent_path();
  // A bare name such as "mcp.json" has no parent, and create_directories would fail on an empty
  // path. A directory that already exists is no error.
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw base::os_error(fmt::format("cannot create {}", dir.string()), ec);
  }
  // Exclusive, never through a link, synced and renamed: a name planted in a
  // shared working directory cannot redirect the write.
  base::fs::write_private_atomic(file, base::json::to_pretty_sorted_json(value));
}

// Parameters are taken by value so that the coroutine owns them; a reference to a caller's
// temporary could dangle once it suspends.
boost::asio::awaitable<void> write_json_atomic(std::filesystem::path target, json::value value) {
  // Named, not a temporary: g++ 12 destroys lambda temporaries of a co_await twice.
  auto job = [target = std::move(target), value = std::move(value)] { write_json_atomic_blocking(target, value); };
  co_await base::async::run_blocking(std::move(job));
}

boost::asio::awaitable<void> write_facade_mcp_config(std::filesystem::path working_dir, std::string facade_url) {
  auto path = facade_config_path(working_dir);
  auto value = facade_config(facade_url);
  co_await write_json_atomic(std::move(path), std::move(value));
}

// Neither writes nor checks the file, yet the text says the entry has been written, so call it
// after write_facade_mcp_config has finished.
void report_facade_status(bool facade_configured, const std::filesystem::path& working_dir) {
  if (!facade_configured) {
    VLOG_INFO(kTarget,
              "browser control: unconfigured \u2014 no [mcp] section in config.toml, so browser tools are unavailable and "
              "nothing was started. Add [mcp] to enable them.");
    return;
  }
  std::string p = facade_config_path(working_dir).string();
  VLOG_INFO(kTarget,
            "browser control: the VLM MCP Facade is running ([mcp] configured), and velmar has written its entry to the "
            "file above. velmar does NOT modify your agent's MCP config, so browser tools stay unavailable until that "
            "entry is in place.",
            log::kv("facade_config", p));
  VLOG_INFO(kTarget, fmt::format("browser control \u2014 to finish wiring, run ONE of these for your agent:  kiro:  "
                                 "kiro-cli mcp import --file {} workspace   (do not pass --force)  |  cursor: no import "
                                 "mechanism exists \u2014 paste the contents of {} into the \"mcpServers\" object of "
                                 ".cursor/mcp.json yourself",
                                 p, p));
}

}  // namespace velmar::core::acp_mcp
