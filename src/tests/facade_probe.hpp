// The answer of an MCP server to an initialize POSTed over a fresh
// connection, for tests that wait until a facade or another of the
// program's MCP servers serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"

namespace velmar::app::testing {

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
