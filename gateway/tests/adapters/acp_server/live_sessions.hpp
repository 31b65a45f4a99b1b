// The "/acp" route of a test server, counting the WebSocket sessions it runs,
// so that a fixture lets them finish before its runtime stops. A connection
// still suspended when the runtime goes is never resumed nor freed: its
// clean-up never runs and it stays counted in ACP_ACTIVE_CONNECTIONS for the
// rest of the test program, where a later test waits for that count to drop.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "base/http/server.hpp"
#include "base/http/websocket.hpp"
#include "gateway/src/adapters/acp_server/connection.hpp"
#include "test/support/eventually.hpp"

namespace velmar::gateway::adapters::acp_server::acp_test {

class LiveSessions {
 public:
  // ws_upgrade over `state`, with each session it accepts counted while it runs.
  base::http::Handler route(std::shared_ptr<AcpEndpoint> state) const {
    return [state, live = live_](base::http::ServerRequest req) { return upgrade(state, live, std::move(req)); };
  }
  std::size_t running() const { return live_->load(); }
  // Call once the server is gone (which closes its connections): true when
  // every session ended within `limit`.
  bool wait_until_none(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return test::eventually([this] { return live_->load() == 0; }, limit);
  }

 private:
  using Count = std::shared_ptr<std::atomic<std::size_t>>;
  using Session = std::function<boost::asio::awaitable<void>(base::http::WebSocket)>;

  static boost::asio::awaitable<base::http::ServerResponse> upgrade(std::shared_ptr<AcpEndpoint> state, Count live,
                                                                    base::http::ServerRequest req) {
    auto response = co_await ws_upgrade(std::move(state), std::move(req));
    if (response.websocket_session) {
      response.websocket_session = [inner = std::move(response.websocket_session), live](base::http::WebSocket ws) {
        return counted(inner, live, std::move(ws));
      };
    }
    co_return response;
  }
  // Takes its own copy of the session: the response that held it may be gone.
  static boost::asio::awaitable<void> counted(Session inner, Count live, base::http::WebSocket ws) {
    live->fetch_add(1);
    struct Out {
      Count live;
      ~Out() { live->fetch_sub(1); }
    } out{live};
    co_await inner(std::move(ws));
  }

  Count live_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace velmar::gateway::adapters::acp_server::acp_test
