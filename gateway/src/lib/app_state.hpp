// The one state record of the unified HTTP server: what every webhook route,
// the ACP endpoint and the unified adapter's reply code read. Built by
// `from_env`, filled by start-up and the configuration overlays, then shared
// as `std::shared_ptr<const AppState>` and never changed as a whole: what
// changes afterwards sits behind its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/async/bounded_channel.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/mutex.hpp"
#include "base/async/semaphore.hpp"
#include "base/log/redact.hpp"
#include "gateway/src/lib/pool_requests.hpp"
#include "gateway/src/lib/session_services.hpp"

namespace velmar::base::http {
class Client;
}

// The platforms' adapter objects, built by their own registrations.
namespace velmar::gateway::adapters::teams {
class TeamsAdapter;
}
namespace velmar::gateway::adapters::feishu {
class FeishuAdapter;
}
namespace velmar::gateway::adapters::googlechat {
class GoogleChatAdapter;
}
namespace velmar::gateway::adapters::wecom {
class WecomAdapter;
}
namespace velmar::gateway::adapters::lineworks {
class LineWorksAdapter;
}

// The ACP endpoint's settings (gateway/src/adapters/acp_server/settings.hpp).
namespace velmar::gateway::adapters::acp_server {
struct AcpConfig;
}

// The ACP endpoint's registries (acp_registries.hpp).
namespace velmar::gateway::lib {
class TunnelDirectory;
class ReplySinks;
}  // namespace velmar::gateway::lib

namespace velmar::gateway::lib {

using base::log::Secret;

class Registrations;

// The settings of the "/acp" endpoint; present only when it is switched on.
// The endpoint's registration fills it.
struct AcpConfig {
  std::shared_ptr<const adapters::acp_server::AcpConfig> settings;
};

// Per Teams conversation: the service address and when it was stored. The
// lock may be held across waits.
struct TeamsConversations {
  base::async::AsyncMutex mu;
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> entries;
};

// LINE reply tokens by the event id that carried the message, with their
// arrival time. Never held across a suspension point.
struct LineReplyTokens {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> entries;
};

// The pool callbacks, keyed by the channel id ("acp_" + UUID).
using SessionStateHook = std::function<boost::asio::awaitable<boost::json::object>(std::string channel_id)>;
// nullopt on success, else the error's text.
using CancelHook = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string channel_id)>;
// Stops the session's agent, its process group included, even while a turn
// holds it, and keeps the session for a restore.
using StopAgentHook = std::function<boost::asio::awaitable<void>(std::string channel_id)>;
using SteerHook = std::function<boost::asio::awaitable<RpcResult>(std::string channel_id, boost::json::value prompt)>;
using CredentialsHook = std::function<boost::asio::awaitable<std::optional<std::string>>(
    std::string channel_id, boost::json::value expected, boost::json::value fresh)>;
using ListSessionsHook = std::function<boost::asio::awaitable<std::vector<std::string>>()>;
// Starts one idle-cleanup pass in a task of its own and returns at once.
using CleanupHook = std::function<void()>;
// (platform, sender id, channel id): whether the router's trust rules admit it.
using GateHook = std::function<bool(std::string_view platform, std::string_view sender_id, std::string_view channel_id)>;

struct AppState {
  std::optional<Secret> telegram_bot_token;  // present, even empty: Telegram is configured
  std::optional<Secret> telegram_secret_token;
  std::optional<Secret> line_channel_secret;
  std::optional<Secret> line_channel_access_token;
  std::string line_webhook_path = "/webhook/line";
  std::shared_ptr<adapters::teams::TeamsAdapter> teams;
  std::string teams_webhook_path = "/webhook/teams";
  std::shared_ptr<TeamsConversations> teams_conversations;
  std::shared_ptr<adapters::feishu::FeishuAdapter> feishu;
  std::shared_ptr<adapters::googlechat::GoogleChatAdapter> google_chat;
  std::string googlechat_webhook_path = "/webhook/googlechat";
  std::shared_ptr<adapters::wecom::WecomAdapter> wecom;
  std::optional<AcpConfig> acp;

  SessionStateHook session_state_hook;
  CancelHook cancel_hook;
  StopAgentHook stop_agent_hook;
  SteerHook steer_hook;
  CredentialsHook credentials_hook;
  ListSessionsHook list_sessions_hook;
  CleanupHook cleanup_hook;

  std::shared_ptr<SessionAutomation> automation;
  std::shared_ptr<SessionOperations> session_operations;
  std::shared_ptr<SessionSnapshots> session_snapshots;
  std::shared_ptr<SessionRequests> session_requests;
  std::shared_ptr<ReplySinks> reply_sinks;
  std::shared_ptr<TunnelDirectory> tunnels;
  std::shared_ptr<adapters::lineworks::LineWorksAdapter> lineworks;

  // Gateway events as compact JSON; capacity 256, consumed by the bridge
  // through a lossless receiver.
  std::shared_ptr<base::async::BroadcastChannel<std::string>> event_tx;
  std::shared_ptr<LineReplyTokens> line_reply_tokens;
  std::shared_ptr<base::async::Semaphore> line_permits;       // 8
  std::shared_ptr<base::async::Semaphore> lineworks_permits;  // 8
  std::shared_ptr<base::async::Semaphore> lineworks_ingress;  // 64, taken with try_acquire
  GateHook gate_hook;
  // One client for every platform call: 30 s per request, and each request
  // sets max_redirects = 10 so the client's redirect checks apply.
  std::shared_ptr<base::http::Client> http_client;

  std::shared_ptr<AcpPoolCancel> pool_cancel;
  std::shared_ptr<base::async::BoundedChannel<AliveRequest>> pool_alive_tx;          // 64
  std::shared_ptr<base::async::BoundedChannel<AcpPoolConfigRequest>> pool_config_tx;  // 32
  std::shared_ptr<PoolKeySet> pool_reset_tx;
  std::shared_ptr<base::async::BoundedChannel<AgentConfigRequest>> pool_config_query_tx;  // 4

  // The prompt turns one ACP connection may hold busy at once while chat
  // platforms run beside "/acp" (half the pool, at least one), so that
  // they keep their share; 0 with "/acp" alone: no share.
  std::size_t acp_busy_share = 0;

  bool telegram_rich_messages = true;
  bool telegram_trusted_source_only = false;
  std::optional<bool> telegram_streaming;

  // Set first at shutdown: webhook routes and "/acp" then refuse; "/",
  // "/health" and "/statusz" keep answering. The server reads this flag.
  std::shared_ptr<std::atomic<bool>> shutting_down;

  // Steps 1 to 13 over the environment; the registrations bring their
  // platforms' steps. Fails only when the HTTP client cannot be built
  // ("HTTP client must build").
  static AppState from_env(std::shared_ptr<base::async::BroadcastChannel<std::string>> event_tx,
                           const Registrations& registrations, boost::asio::any_io_executor executor);

  bool is_shutting_down() const noexcept { return shutting_down && shutting_down->load(); }
};

// The event broadcast of the unified server.
inline constexpr std::size_t kEventCapacity = 256;
// Publishes a webhook platform's event on the event broadcast. An event the
// bridge has no room for is dropped with an ERROR line that counts every
// event dropped so; without a receiver it is dropped as before, silently.
void publish_event(const AppState& state, std::string json, std::string_view platform);

}  // namespace velmar::gateway::lib
