/*
 * Takes a gateway event through control routing, the filter and the trust gate, and turns what
 * passes into a command answer or one buffered message for the dispatcher. The work has two
 * halves: screening does not wait and yields a GateOutcome, and the second half acts on that
 * outcome and may wait on attachments, commands and replies. The bridge screens each text inline
 * and spawns a task only for events that go on, while process_gateway_event runs both halves in
 * one coroutine. The IntakeEnv passed in decides how command replies travel and where tasks are
 * spawned. Events also share the echo throttle, which has its own mutex.
 */
#include "core/src/gateway/intake.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/log/log.hpp"
#include "base/log/redact.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "core/src/acp/redact.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/adapter/sender_context.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/src/format/split.hpp"
#include "core/src/gateway/commands.hpp"
#include "core/src/media/media_ops.hpp"
#include "core/src/trust/timestamp.hpp"

namespace velmar::core::gateway {
namespace {

using base::log::kv;
using chat::ChannelRef;
using chat::MessageRef;

std::string decision_name(trust::Decision d) {
  switch (d) {
    case trust::Decision::Allow: return "Allow";
    case trust::Decision::DenyScope: return "DenyScope";
    case trust::Decision::DenyIdentity: return "DenyIdentity";
  }
  return "Allow";
}

// Sends a reply the intake does not wait on the outcome of.
boost::asio::awaitable<void> send_ignoring(chat::ChatAdapterPtr adapter, ChannelRef channel, std::string text) {
  try {
    co_await adapter->send_message(channel, text);
  } catch (const std::exception&) {
    // A failed request-access or command reply is dropped without a line.
  }
}

// Swallows the send error, so a command that has already run does not fail the event because its
// answer could not be sent.
boost::asio::awaitable<void> fire_and_forget_ignoring(WriterPtr writer, ChannelRef channel, std::string text) {
  try {
    co_await send_fire_and_forget(std::move(writer), std::move(channel), std::move(text));
  } catch (const std::exception&) {
  }
}

// Command replies: the adapter in process, the connection's writer remotely.
boost::asio::awaitable<void> send_command_reply(const IntakeEnv& env, const ChannelRef& channel, std::string text) {
  ChannelRef c = channel;
  // Remote mode without a writer falls through to the adapter, so a null writer is not an error
  // here.
  if (env.mode == IntakeMode::Remote && env.writer) {
    co_await fire_and_forget_ignoring(env.writer, std::move(c), std::move(text));
  } else {
    co_await send_ignoring(env.adapter, std::move(c), std::move(text));
  }
}

}  // namespace

// ----- context -----

std::shared_ptr<const GatewayEventContext> build_gateway_event_context(
    config::SttConfig stt, chat::ChatAdapterPtr adapter, std::shared_ptr<dispatch::Dispatcher> dispatcher,
    std::shared_ptr<const adapter::AdapterRouter> router, std::string inbound_dir) {
  auto ctx = std::make_shared<GatewayEventContext>();
  ctx->stt = std::move(stt);
  // With no value here, the mention rule in should_skip_event never applies.
  ctx->bot_username = base::text::env_var("GATEWAY_BOT_USERNAME");
  ctx->adapter = std::move(adapter);
  ctx->dispatcher = std::move(dispatcher);
  ctx->router = std::move(router);
  for (auto& id : base::text::env_list("GATEWAY_TRUSTED_BOT_IDS")) ctx->trusted_bot_ids.insert(std::move(id));
  ctx->allow_bot_messages = base::text::access_flag("GATEWAY_ALLOW_BOT_MESSAGES", false);
  ctx->inbound_dir = std::move(inbound_dir);
  ctx->media = media::default_media_ops();
  return ctx;
}

// ----- filter, gate, helpers -----

bool should_skip_event(const GatewayEvent& e, const GatewayEventFilter& f) {
  // A bot passes on either ground, the general flag or its own id in the trusted set. Passing only
  // clears this rule: the channel, user and mention rules below still apply to it.
  if (e.sender.is_bot && !f.allow_bot_messages && !f.trusted_bot_ids.contains(e.sender.id)) {
    VLOG_INFO(kLogTarget, "gateway: bot not in trusted_bot_ids, skipping", kv("sender", e.sender.id));
    return true;
  }
  // The flag makes the set irrelevant. With the flag off, an empty set refuses every channel; the
  // user rule below works the same way.
  if (!f.allow_all_channels && !f.allowed_channels.contains(e.channel.id)) {
    VLOG_INFO(kLogTarget, "gateway: channel not in allowed_channels, skipping",
              kv("channel", redact_channel(e.channel.id)));
    return true;
  }
  if (!f.allow_all_users && !f.allowed_users.contains(e.sender.id)) {
    VLOG_INFO(kLogTarget, "gateway: user not in allowed_users, skipping", kv("sender", e.sender.id));
    return true;
  }
  // Only a group message outside a thread needs a mention, compared as an exact string. With
  // bot_username "helper", a "group" event mentioning just "other" is dropped without a log line,
  // while the same event with a thread_id passes.
  if ((e.channel.type == "group" || e.channel.type == "supergroup") && !e.channel.thread_id && f.bot_username) {
    const bool mentioned = std::find(e.mentions.begin(), e.mentions.end(), *f.bot_username) != e.mentions.end();
    if (!mentioned) return true;
  }
  return false;
}

EchoThrottle& EchoThrottle::instance() {
  static EchoThrottle throttle;
  return throttle;
}

// Check and record happen under one lock, so two racing events from one sender cannot both earn a
// reply. A refusal leaves the recorded time alone, so repeated attempts do not postpone the next
// reply. With a 300 s window and a reply at 0 s, a call at 299 s is refused and one at 300 s is
// admitted.
bool EchoThrottle::admit(const std::string& key, base::time::SteadyTime now, std::chrono::seconds window) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end() && now - it->second < window) return false;
  // Old entries act like missing ones; drop them so the map stays small.
  std::erase_if(entries_, [&](const auto& kvp) { return now - kvp.second >= window; });
  // Makes room only when a new key would exceed the cap. What survived the sweep is still inside
  // its window, so the evicted sender can get another reply early; that is the price of a bounded
  // map.
  if (!entries_.contains(key) && entries_.size() >= kMaxEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    entries_.erase(oldest);
  }
  entries_[key] = now;
  return true;
}

std::size_t EchoThrottle::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

GateOutcome gate_gateway_event(const adapter::AdapterRouter& router, const GatewayEvent& event) {
  // The same 300 s as the default of GatewayTimings::echo_throttle. The intake itself calls the
  // longer overload with its own clock and timings, so changing this number does not affect it.
  return gate_gateway_event(router, event, base::time::real_clock(), std::chrono::seconds(300));
}

GateOutcome gate_gateway_event(const adapter::AdapterRouter& router, const GatewayEvent& e,
                               const base::time::Clock& clock, std::chrono::seconds throttle) {
  const trust::Decision d = router.trust().decide(e.platform, e.channel.id, false, e.sender.id);
  GateOutcome out;
  // A default GateOutcome is Proceed, so an admitted event returns with no channel or text set.
  if (d == trust::Decision::Allow) return out;
  const std::string channel = redact_channel(e.channel.id);
  if (d == trust::Decision::DenyScope) {
    VLOG_INFO(kLogTarget, "gateway event denied (scope); silent", kv("platform", e.platform), kv("sender", e.sender.id),
              kv("channel", channel), kv("decision", decision_name(d)));
    out.kind = GateOutcome::Silent;
    return out;
  }
  VLOG_INFO(kLogTarget, "gateway event denied (identity); echoing request-access", kv("platform", e.platform),
            kv("sender", e.sender.id), kv("channel", channel));
  // The key has no channel in it: a sender refused in one channel and then in another within the
  // window gets a single reply. The window starts here, before anything is sent, so a reply that
  // fails to send still uses it up.
  if (!ECHO_THROTTLE.admit(e.platform + ":" + e.sender.id, clock.now_steady(), throttle)) {
    out.kind = GateOutcome::Silent;
    return out;
  }
  out.kind = GateOutcome::Reply;
  out.channel.platform = e.platform;
  out.channel.channel_id = e.channel.id;
  out.channel.thread_id = e.channel.thread_id;
  out.channel.origin_event_id = e.event_id;
  out.text = fmt::format(
      "⚠️ You are not on this bot's trusted list.\nYour ID: {}\nAsk the admin to add it to allowed_users.", e.sender.id);
  return out;
}

std::string redact_channel(std::string_view id) {
  return base::log::tag_id(id, acp::kSessionIdPrefixes, base::log::IdTagging::PrefixedOnly);
}

bool platform_supports_streaming(std::string_view platform) noexcept {
  return platform != "line" && platform != "lineworks";
}

// ----- the intake -----

GateOutcome screen_gateway_event(const IntakeEnv& env, const boost::asio::any_io_executor& ex, GatewayEvent& e) {
  // Starts as Silent because both early returns below end the event; Proceed or Reply can only
  // come from the gate at the end.
  GateOutcome done;
  done.kind = GateOutcome::Silent;
  // Control events (session resets and cancels, config changes) go to the
  // pool, not to a turn.
  if (route_gateway_control_event(ex, env.router, e, env.timings)) return done;

  // Only the broker's own ACP endpoint may hand MCP servers and session
  // metadata to the pool.
  if (e.platform != "acp" && (!e.channel.mcp_servers.empty() || e.channel.session_meta)) {
    VLOG_WARN(kLogTarget, "gateway event metadata dropped: only ACP client events may carry mcp_servers or session_meta",
              kv("platform", e.platform), kv("channel", redact_channel(e.channel.id)));
    // The event is the caller's object, so the fields are also gone when run_screened_intake later
    // moves them into the delivery. Only the metadata is lost; the event goes on.
    e.channel.mcp_servers.clear();
    e.channel.session_meta.reset();
  }

  // The configured filter: bots, message types, platforms.
  if (should_skip_event(e, env.filter)) return done;

  // The trust gate: a sender it does not admit gets nothing or one request-access reply.
  return gate_gateway_event(*env.router, e, *env.clock, env.timings.echo_throttle);
}

// The environment is held by reference across waits, so the caller must keep it alive until this
// coroutine finishes. Screening comes before the move because it reads the event and may change
// it.
boost::asio::awaitable<void> run_gateway_intake(const IntakeEnv& env, GatewayEvent e) {
  auto ex = co_await boost::asio::this_coro::executor;
  GateOutcome gate = screen_gateway_event(env, ex, e);
  co_await run_screened_intake(env, std::move(e), std::move(gate));
}

boost::asio::awaitable<void> run_screened_intake(const IntakeEnv& env, GatewayEvent e, GateOutcome gate) {
  const bool remote = env.mode == IntakeMode::Remote;
  auto ex = co_await boost::asio::this_coro::executor;
  if (gate.kind == GateOutcome::Silent) co_return;
  if (gate.kind == GateOutcome::Reply) {
    // With a task set the reply runs in its own task, so the caller is not held up by the send;
    // otherwise it is awaited here.
    if (remote && env.tasks) {
      env.tasks->spawn(send_ignoring(env.adapter, std::move(gate.channel), std::move(gate.text)),
                       "gateway request-access reply");
    } else {
      co_await send_ignoring(env.adapter, std::move(gate.channel), std::move(gate.text));
    }
    co_return;
  }

  VLOG_INFO(kLogTarget, remote ? "gateway event received" : "gateway event received (unified)",
            kv("platform", e.platform), kv("sender", e.sender.name), kv("channel", redact_channel(e.channel.id)));

  // Where the answer goes, what triggered it, who sent it, and the text the
  // platform puts before the message.
  ChannelRef reply;
  reply.platform = e.platform;
  reply.channel_id = e.channel.id;
  reply.thread_id = e.channel.thread_id;
  reply.origin_event_id = e.event_id;
  // Copies the reply target as it is now, so the trigger keeps the original channel even if
  // delivery later moves the answer to a new thread.
  MessageRef trigger{reply, e.message_id};

  std::string sender_json;
  if (e.platform != "acp") {
    adapter::SenderContext sc;
    sc.sender_id = e.sender.id;
    sc.sender_name = e.sender.name;
    sc.display_name = e.sender.display_name;
    sc.channel = e.channel.type;
    sc.channel_id = e.channel.id;
    sc.thread_id = e.channel.thread_id;
    sc.is_bot = e.sender.is_bot;
    // An empty timestamp is replaced by the current time, while an empty message_id is left unset.
    sc.timestamp = e.timestamp.empty() ? trust::now_iso8601(*env.clock) : e.timestamp;
    if (!e.message_id.empty()) sc.message_id = e.message_id;
    try {
      sender_json = sc.to_json();
    } catch (const std::exception&) {
      // A sender context that cannot be serialised costs only the context: the message goes on
      // with an empty string, as ACP events do.
      sender_json.clear();
    }
  }

  std::vector<acp::ContentBlock> blocks;
  blocks.reserve(e.leading_text.size() + e.content.attachments.size());
  for (auto& t : e.leading_text) blocks.push_back(acp::ContentBlock::text(std::move(t)));

  // Attachments, all finished before the commands are looked at.
  co_await convert_gateway_attachments(e.content.attachments, env.attachments, blocks);

  // The chat commands, answered here without a turn.
  const std::string command = e.platform == "acp" ? std::string() : std::string(base::text::trim(e.content.text));
  // Taken while the event is still whole, since the moves further down empty parts of it. The
  // command must be the entire trimmed text: " /cancel " matches, "/cancel now" does not. For ACP
  // events it is empty, so neither comparison below can match.
  const std::string key = conversation_key(e);
  if (command == "/cancel") {
    std::string text = co_await run_cancel_command(env.router, key);
    co_await send_command_reply(env, reply, std::move(text));
    co_return;
  }
  if (command == "/reset") {
    // A thread counts as its own conversation; without one the channel id stands in. Delivery
    // makes the same choice for the dispatcher key.
    const std::string conv = e.channel.thread_id ? *e.channel.thread_id : e.channel.id;
    std::string text = co_await run_reset_command(env.router, env.dispatcher, e.platform, conv, key);
    co_await send_command_reply(env, reply, std::move(text));
    co_return;
  }
  // No answer means the text was not taken as a command, and it continues as an ordinary message.
  std::optional<std::string> answer = co_await handle_config_command(command, key, env.router);
  if (answer) {
    co_await send_command_reply(env, reply, std::move(*answer));
    co_return;
  }

  // Delivery to the dispatcher, not awaited.
  DeliveryInputs in;
  // The delivery task owns its inputs, so it can outlive this coroutine and the environment. The
  // event fields moved here must not be read afterwards.
  in.channel_type = e.channel.type;
  in.mcp_servers = std::move(e.channel.mcp_servers);
  in.reply = reply;
  in.text = std::move(e.content.text);
  in.trigger = std::move(trigger);
  in.sender_id = e.sender.id;
  in.blocks = std::move(blocks);
  in.sender_json = std::move(sender_json);
  in.sender_name = e.sender.name;
  in.session_meta = std::move(e.channel.session_meta);
  in.adapter = env.adapter;
  in.dispatcher = env.dispatcher;
  // Because the task is not awaited, an event waiting for create_thread can be overtaken by a
  // later one.
  if (remote && env.tasks) {
    env.tasks->spawn(deliver_gateway_message(std::move(in)), "gateway delivery");
  } else {
    base::async::spawn(ex, deliver_gateway_message(std::move(in)), "gateway delivery");
  }
}

boost::asio::awaitable<void> deliver_gateway_message(DeliveryInputs in) {
  ChannelRef reply = in.reply;
  if (in.channel_type == "supergroup" && !reply.thread_id) {
    const std::string name = format::shorten_thread_name(in.text);
    std::string error;
    try {
      reply = co_await in.adapter->create_thread(in.reply, in.trigger, name);
    } catch (const std::exception& e) {
      error = e.what();
      // A failed creation costs the thread, not the message.
      reply = in.reply;
    }
    if (!error.empty()) VLOG_WARN(kLogTarget, "create_thread failed, replying in channel", kv("error", error));
  }
  // Built after the thread step because it must follow the final target: a new thread 77 in
  // channel 5 gives 77, and a failed creation gives 5.
  const std::string key = in.dispatcher->key(reply.platform, reply.thread_id ? *reply.thread_id : reply.channel_id,
                                             in.sender_id);
  dispatch::BufferedMessage m;
  // Counted before the moves below, which would leave no text or blocks to count.
  m.estimated_tokens = dispatch::estimate_tokens(in.text, in.blocks);
  m.sender_json = std::move(in.sender_json);
  m.sender_name = std::move(in.sender_name);
  m.text = std::move(in.text);
  m.extra_blocks = std::move(in.blocks);
  m.trigger = std::move(in.trigger);
  m.mcp_servers = std::move(in.mcp_servers);
  m.session_meta = std::move(in.session_meta);
  // The moment delivery got here, after any thread creation, and not the sender's timestamp.
  m.arrived_at = std::chrono::steady_clock::now();
  std::string error;
  try {
    co_await in.dispatcher->submit(key, reply, in.adapter, std::move(m));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) VLOG_ERROR(kLogTarget, "gateway dispatcher submit error", kv("error", error));
}

namespace {

// The text as an event, or the error the bridge logs.
GatewayEvent parse_bridged_event(std::string_view text) {
  // Gives any parse failure one type and prefix, for the direct entry and the bridge alike.
  try {
    return parse_gateway_event(text);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("invalid gateway event JSON: {}", e.what()));
  }
}

}  // namespace

boost::asio::awaitable<void> process_gateway_event(std::shared_ptr<const GatewayEventContext> ctx, std::string text) {
  GatewayEvent event = parse_bridged_event(text);
  // Lives in this coroutine's frame until the intake returns, as its reference parameter requires.
  const IntakeEnv env = in_process_env(*ctx);
  co_await run_gateway_intake(env, std::move(event));
}

IntakeEnv in_process_env(const GatewayEventContext& c) {
  const GatewayEventContext* ctx = &c;
  IntakeEnv env;
  env.mode = IntakeMode::InProcess;
  env.router = ctx->router;
  env.dispatcher = ctx->dispatcher;
  env.adapter = ctx->adapter;
  // The allow_all flags keep their default of true, so in process this filter checks only bots and
  // mentions. The writer and task set stay null, which sends command replies through the adapter
  // and deliveries to the executor.
  env.filter.bot_username = ctx->bot_username;
  env.filter.trusted_bot_ids = ctx->trusted_bot_ids;
  env.filter.allow_bot_messages = ctx->allow_bot_messages;
  env.attachments.mode = IntakeMode::InProcess;
  env.attachments.stt = ctx->stt;
  env.attachments.inbound_dir = ctx->inbound_dir;
  env.attachments.media = ctx->media;
  env.attachments.filestore = ctx->filestore;
  env.timings = ctx->timings;
  env.clock = ctx->clock;
  return env;
}

namespace {

// The shared context and the environment made from it once, for every
// event of one bridge.
struct BridgeEnv {
  std::shared_ptr<const GatewayEventContext> ctx;
  IntakeEnv env;
};

// Takes the shared environment by value, so it stays valid if the bridge loop ends while this
// event is still running. An exception stops here as a warning and does not reach other events.
boost::asio::awaitable<void> bridge_one(std::shared_ptr<const BridgeEnv> bridge, GatewayEvent event, GateOutcome gate) {
  std::string error;
  try {
    co_await run_screened_intake(bridge->env, std::move(event), std::move(gate));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) VLOG_WARN(kLogTarget, "unified bridge: event processing failed", kv("error", error));
}

// Parses and screens one text where it arrived: an event that ends there
// (filtered, denied in silence, a control event, bad JSON) needs no task
// of its own; the others go on in one.
void bridge_text(const std::shared_ptr<const BridgeEnv>& bridge, const boost::asio::any_io_executor& ex,
                 const std::string& text) {
  std::optional<GatewayEvent> event;
  std::optional<GateOutcome> gate;
  std::string error;
  try {
    event.emplace(parse_bridged_event(text));
    // Runs inside the receive loop, so events are screened in the order they arrive; only what
    // follows runs concurrently.
    gate.emplace(screen_gateway_event(bridge->env, ex, *event));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    VLOG_WARN(kLogTarget, "unified bridge: event processing failed", kv("error", error));
    return;
  }
  if (gate->kind == GateOutcome::Silent) return;
  base::async::spawn(ex, bridge_one(bridge, std::move(*event), std::move(*gate)), "unified bridge event");
}

}  // namespace

boost::asio::awaitable<void> run_unified_bridge(base::async::BroadcastReceiver<std::string> events,
                                                std::shared_ptr<const GatewayEventContext> ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto bridge = std::make_shared<BridgeEnv>();
  // Must read the context before the next line moves the pointer away.
  bridge->env = in_process_env(*ctx);
  bridge->ctx = std::move(ctx);
  const std::shared_ptr<const BridgeEnv> shared = std::move(bridge);
  for (;;) {
    auto got = co_await events.receive();
    if (auto* text = std::get_if<std::string>(&got)) {
      bridge_text(shared, ex, *text);
    } else if (auto* lag = std::get_if<base::async::Lagged>(&got)) {
      // A lag loses the skipped texts but does not end the bridge.
      VLOG_WARN(kLogTarget, "unified bridge: event_rx lagged", kv("skipped", lag->missed));
    } else {
      co_return;
    }
  }
}

}  // namespace velmar::core::gateway
