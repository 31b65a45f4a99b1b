// The answer of an MCP server to an initialize POSTed over a fresh
// connection, for tests that wait until a facade or another of the
// program's MCP servers serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"

namespace velmar::app::testing {

// The port of the last "{listening}... addr=127.0.0.1:PORT" line of a
// program's log (0 while there is none): a server started on port 0 names
// the one it got, so that no other program can take it first.
inline std::uint16_t listening_port(const std::string& log, std::string_view listening) {
  const auto line = log.rfind(listening);
  if (line == std::string::npos) return 0;
  const std::string_view marker = "addr=127.0.0.1:";
  const auto at = log.find(marker, line);
  const auto end = log.find('\n', line);
  if (at == std::string::npos || (end != std::string::npos && at > end)) return 0;
  return static_cast<std::uint16_t>(std::strtoul(log.c_str() + at + marker.size(), nullptr, 10));
}

// The body of a 200 answer to initialize asking for `version`, or none
// (no answer within 5 s, another status).
inline std::optional<std::string> mcp_initialize(base::async::Runtime& rt, std::uint16_t port,
                                                 std::string_view version = "2025-06-18") {
  base::http::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  r.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
           R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  r.timeout = std::chrono::seconds(5);
  try {
    base::http::Client client(rt.executor());
    auto response = rt.block_on(client.fetch(std::move(r)));
    if (response.status == 200) return response.body;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace velmar::app::testing
