// One "/acp" WebSocket connection from start to end, and the upgrade that
// starts it.
//
// One reader coroutine alone receives, and reads the next message only when
// the loop asks for it; the loop waits on its hand-over and on the binding's
// revocation (both safe to cancel), so a WebSocket receive is never raced.
// One writer task alone sends, draining the outbound queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/http/server.hpp"
#include "base/http/websocket.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/acp_server/registries.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "gateway/src/adapters/acp_server/tunnels.hpp"
#include "gateway/src/lib/client_ip.hpp"
#include "gateway/src/adapters/runtime_credentials/pairing.hpp"
#include "gateway/src/adapters/runtime_credentials/store.hpp"

namespace velmar::gateway::lib {
struct AppState;
}

namespace velmar::gateway::adapters::acp_server {

// Test seams.
struct AcpTimings {
  std::chrono::milliseconds snapshot_tick{250};
  std::chrono::milliseconds revoke_drain{2000};  // the writer's time for the 4401 close
  std::size_t max_queued_bytes = kMaxQueuedBytes;
  // Given each connection's request handle once it is set up (tests send
  // the broker's requests through it).
  std::function<void(const ClientRequestHandle&)> on_connected;
  // A prompt turn's wait for its next chunk; none: acp_prompt_idle_timeout_secs().
  std::optional<std::chrono::milliseconds> prompt_idle;
  std::chrono::milliseconds config_reply{35000};
  std::chrono::milliseconds config_restore_reply{90000};
  std::chrono::milliseconds agent_config_reply{60000};
  std::chrono::milliseconds liveness_reply{3000};
  // The native-cancel driver: how often it looks at the session, its
  // re-send interval, how long it keeps on, and when a timed-out prompt's
  // agent that ignores it is stopped.
  std::chrono::milliseconds native_cancel_poll{100};
  std::chrono::milliseconds native_cancel_resend{1000};
  std::chrono::milliseconds native_cancel_bound{30000};
  std::chrono::milliseconds native_cancel_stop{10000};
  std::chrono::milliseconds status_command{12000};  // the sign-in status command of the runtime state
  // The tunnels' "mcp/connect" and handshake limit, and each "mcp/disconnect".
  TunnelTimings tunnel;
  // The clock of the snapshot task's ticks, the turn's idle limit and the
  // cancel driver's pauses.
  const base::time::Clock* clock = &base::time::real_clock();

  std::chrono::milliseconds idle_limit() const;
};

// What the endpoint takes from the gateway state.
struct AcpEndpoint {
  std::shared_ptr<const AcpConfig> settings;  // null: no ACP settings
  std::shared_ptr<ReplyRegistry> reply_sinks;
  std::shared_ptr<TunnelRegistry> tunnels;
  // The gateway state: its hooks, queues, event broadcast and session
  // services. Null in tests of the frame layer alone: the session methods
  // then answer as without a unified runtime.
  std::shared_ptr<const lib::AppState> app;
  std::function<bool()> shutting_down;  // empty: never
  // Which of the gateway state's handlers exist (initialize advertises them).
  bool pool_config_tx = false;
  bool credentials_hook = false;
  bool session_state_hook = false;
  AcpTimings timings;
  // Failed upgrades per client address: 60 s, 5 per client, slowed past 30
  // in all. One per mount, shared by its upgrades; failures are reported, so
  // that many good upgrades at once from one address wait for each other's
  // key checks instead of being refused.
  std::shared_ptr<runtime_credentials::RateLimiter> upgrade_limiter = std::make_shared<runtime_credentials::RateLimiter>(
      std::chrono::seconds(60), 5, 30, base::time::real_clock(),
      runtime_credentials::RateLimiter::Outcomes::FailuresReported);
  // Whose forwarding headers name the client for the limiter.
  lib::TrustedProxies trusted_proxies = lib::TrustedProxies::loopback();
};

// The WebSocket message limit of the server that mounts "/acp".
inline constexpr std::size_t kWebSocketMessageLimit = 9437184;

// The route handler: 503 while shutting down, 429 (empty) for a client past
// its failed upgrades, 401 or 403 (empty) for a refused caller, else the
// upgrade, naming "acp.v1" only when offered.
boost::asio::awaitable<base::http::ServerResponse> ws_upgrade(std::shared_ptr<AcpEndpoint> state,
                                                              base::http::ServerRequest request);

// Runs until the socket ends or the caller's binding is revoked, then
// cleans up everything the connection registered.
boost::asio::awaitable<void> handle_acp_connection(base::http::WebSocket socket, std::shared_ptr<AcpEndpoint> state,
                                                   runtime_credentials::Principal principal);

}  // namespace velmar::gateway::adapters::acp_server
