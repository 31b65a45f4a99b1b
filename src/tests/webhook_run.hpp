// What the end-to-end tests of the webhook platforms share: the scripted
// agent's streamed answer and a POST to the running program.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/http/client.hpp"
#include "src/tests/running_program.hpp"
#include "test/support/tls.hpp"
#include "test/support/tls_proxy.hpp"

namespace velmar::app::testing {

// A script of core/tests/acp/peers/fake_agent.mjs: every prompt is answered
// by `chunks`, `pause_ms` apart (so that the streaming edits of the unified
// adapter have their turns), then "end_turn"; `dump` records what it read.
inline std::string streamed_agent_script(const std::string& dump, const std::vector<std::string>& chunks,
                                         int pause_ms) {
  std::string actions;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i) actions += R"({"sleep": )" + std::to_string(pause_ms) + "}, ";
    actions += R"({"notify": {"method": "session/update", "params": {"sessionId": "sess_fake1", "update":
      {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": ")" +
               chunks[i] + R"("}}}}}, )";
  }
  return R"({"dump": ")" + dump + R"(", "on": {"session/prompt": [)" + actions +
         R"({"reply": {"stopReason": "end_turn"}}]}})";
}

// The CONNECT proxy serving each of `hosts` (port 443) from the loopback
// fake at `port`.
inline std::unique_ptr<test::ConnectProxy> proxy_to(std::uint16_t port, std::initializer_list<const char*> hosts) {
  std::vector<test::ConnectProxy::Route> routes;
  for (const char* host : hosts) {
    test::ConnectProxy::Route r;
    r.host = host;
    r.target_port = port;
    routes.push_back(r);
  }
  return std::make_unique<test::ConnectProxy>(std::move(routes));
}

// How the program reaches the outside hosts (through `proxy`, trusting the
// test CA, loopback direct) and logs (every level, no colour).
inline Env outside_through(const test::ConnectProxy& proxy) {
  return {{"HTTPS_PROXY", proxy.url()},
          {"https_proxy", proxy.url()},
          {"no_proxy", "127.0.0.1,localhost"},
          {"SSL_CERT_FILE", test::test_pki().ca_cert},
          {"VELMAR_LOG", "velmar=trace"},
          {"NO_COLOR", "1"}};
}

struct PostAnswer {
  int status = 0;
  std::string body;
};

// A JSON POST to `path` of the running program, within 30 s.
inline PostAnswer post_json(RunningProgram& p, const std::string& path, std::vector<base::http::Header> headers,
                            std::string body) {
  return p.runtime().block_on([&]() -> boost::asio::awaitable<PostAnswer> {
    base::http::Client c(co_await boost::asio::this_coro::executor);
    base::http::Request req;
    req.method = "POST";
    req.url = p.origin() + path;
    req.headers = std::move(headers);
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    req.timeout = std::chrono::seconds(30);
    auto res = co_await c.fetch(std::move(req));
    co_return PostAnswer{res.status, res.body};
  }());
}

}  // namespace velmar::app::testing
