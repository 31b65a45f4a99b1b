// The gateway event intake, shared by both modes: the in-process bridge
// (process_gateway_event on every text of the event broadcast) and the remote
// client's event worker. One event ends as nothing (filtered or refused), a
// control action or command, or one buffered message for a dispatcher.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/broadcast.hpp"
#include "base/time/clock.hpp"
#include "core/src/acp/protocol.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "core/src/config/config.hpp"
#include "core/src/gateway/attachments.hpp"
#include "core/src/gateway/connection.hpp"
#include "core/src/gateway/timings.hpp"
#include "core/src/gateway/wire.hpp"

namespace velmar::base::async {
class TaskSet;
}
namespace velmar::core::adapter {
class AdapterRouter;
}
namespace velmar::core::dispatch {
class Dispatcher;
}

namespace velmar::core::gateway {

// The in-process intake's one shared, immutable context.
struct GatewayEventContext {
  config::SttConfig stt;
  std::optional<std::string> bot_username;
  chat::ChatAdapterPtr adapter;
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  std::shared_ptr<const adapter::AdapterRouter> router;
  std::unordered_set<std::string> trusted_bot_ids;
  bool allow_bot_messages = false;
  // The inbound media directory: the only place a `path` is read from.
  std::string inbound_dir;
  // The attachments' transcription and uploads (the media module's by
  // default) and the shared file store (null without [filestore]).
  std::shared_ptr<media::MediaOps> media;
  std::shared_ptr<const filestore::Filestore> filestore;
  // Test seams.
  GatewayTimings timings;
  const base::time::Clock* clock = &base::time::real_clock();
};

// Built once when the in-process gateway starts, from GATEWAY_BOT_USERNAME,
// GATEWAY_ALLOW_BOT_MESSAGES (the access-flag reading) and
// GATEWAY_TRUSTED_BOT_IDS (the list rule).
std::shared_ptr<const GatewayEventContext> build_gateway_event_context(
    config::SttConfig stt, chat::ChatAdapterPtr adapter, std::shared_ptr<dispatch::Dispatcher> dispatcher,
    std::shared_ptr<const adapter::AdapterRouter> router, std::string inbound_dir);

struct GatewayEventFilter {
  std::optional<std::string> bot_username;
  std::unordered_set<std::string> allowed_channels;
  std::unordered_set<std::string> allowed_users;
  std::unordered_set<std::string> trusted_bot_ids;
  bool allow_all_channels = true;
  bool allow_all_users = true;
  bool allow_bot_messages = false;
};

// True when the event must be dropped; logs why.
bool should_skip_event(const GatewayEvent& event, const GatewayEventFilter& filter);

struct GateOutcome {
  enum Kind { Proceed, Silent, Reply } kind = Proceed;
  chat::ChannelRef channel;  // Reply only
  std::string text;          // Reply only
};

// The trust gate with its throttled request-access reply (ECHO_THROTTLE).
GateOutcome gate_gateway_event(const adapter::AdapterRouter& router, const GatewayEvent& event);
GateOutcome gate_gateway_event(const adapter::AdapterRouter& router, const GatewayEvent& event,
                               const base::time::Clock& clock, std::chrono::seconds throttle);

// The process-wide map of the last request-access reply per
// "{platform}:{sender id}": a plain mutex-guarded map, never held across a
// wait, swept of old entries on every insert and capped.
class EchoThrottle {
 public:
  static constexpr std::size_t kMaxEntries = 10000;
  static EchoThrottle& instance();
  // True when a reply is due now (and records it).
  bool admit(const std::string& key, base::time::SteadyTime now, std::chrono::seconds window);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, base::time::SteadyTime> entries_;
};
#define ECHO_THROTTLE (::velmar::core::gateway::EchoThrottle::instance())

// The log form of a channel id: "acp_X" / "sess_X" become their tag.
std::string redact_channel(std::string_view id);
// False for exactly "line" and "lineworks".
bool platform_supports_streaming(std::string_view platform) noexcept;

// What one intake run needs besides the event; both modes fill it.
struct IntakeEnv {
  IntakeMode mode = IntakeMode::InProcess;
  std::shared_ptr<const adapter::AdapterRouter> router;
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  chat::ChatAdapterPtr adapter;
  GatewayEventFilter filter;
  AttachmentInputs attachments;
  // Remote mode: command replies go on the writer; denial replies and
  // delivery tasks join the connection's task set.
  WriterPtr writer;
  base::async::TaskSet* tasks = nullptr;
  GatewayTimings timings;
  const base::time::Clock* clock = &base::time::real_clock();
};

// Everything after the parse, for one event (the caller parsed it).
boost::asio::awaitable<void> run_gateway_intake(const IntakeEnv& env, GatewayEvent event);

// The part of the intake that never waits: control events, the metadata
// rule, the filter and the trust gate. Silent: the event ends here.
GateOutcome screen_gateway_event(const IntakeEnv& env, const boost::asio::any_io_executor& ex, GatewayEvent& event);
// The rest, for an event screen_gateway_event let through with `gate`.
boost::asio::awaitable<void> run_screened_intake(const IntakeEnv& env, GatewayEvent event, GateOutcome gate);

// The in-process intake's environment, made from its shared context.
IntakeEnv in_process_env(const GatewayEventContext& ctx);

// The in-process entry: parses the text ("invalid gateway event JSON: {}"
// on failure, the only error) and runs the intake. Returns before the
// delivery task has submitted anything.
boost::asio::awaitable<void> process_gateway_event(std::shared_ptr<const GatewayEventContext> ctx, std::string text);

struct DeliveryInputs {
  std::string channel_type;
  std::vector<boost::json::value> mcp_servers;
  chat::ChannelRef reply;
  std::string text;
  chat::MessageRef trigger;
  std::string sender_id;
  std::vector<acp::ContentBlock> blocks;
  std::string sender_json;
  std::string sender_name;
  std::optional<boost::json::value> session_meta;
  chat::ChatAdapterPtr adapter;
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
};

// The delivery task: a thread for a "supergroup" without one, then submit.
boost::asio::awaitable<void> deliver_gateway_message(DeliveryInputs in);

// The events the bridge may have still to take. The bridge starts a task
// for each at once, so only a stalled runtime fills this; a send past it is
// refused and its producer told, rather than lost unseen.
inline constexpr std::size_t kBridgeBacklog = 4096;

// The bridge's receiver on the event broadcast: lossless, with a backlog
// of kBridgeBacklog.
inline base::async::BroadcastReceiver<std::string> subscribe_bridge(base::async::BroadcastChannel<std::string>& events) {
  return events.subscribe_lossless(kBridgeBacklog);
}

// The unified bridge: one task per text, until the broadcast closes.
boost::asio::awaitable<void> run_unified_bridge(base::async::BroadcastReceiver<std::string> events,
                                                std::shared_ptr<const GatewayEventContext> ctx);

}  // namespace velmar::core::gateway
