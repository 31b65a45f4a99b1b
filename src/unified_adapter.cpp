/*
 * Turns chat operations into GatewayReply values and passes them to the reply code registered for
 * their platform. The operations fill a reply through build_reply and send it, mostly by way of
 * dispatch_plain, to dispatch_reply_with_error, which checks the name and the configuration, looks
 * up the operation and awaits it. Delivery problems end in the log there, so callers still receive
 * a message or thread reference. The two permission methods bypass this path: they consult the ACP
 * registries directly, return a real answer and report failures by throwing. The reply operations
 * share the adapter's one reaction map.
 */
#include "src/unified_adapter.hpp"

#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "core/src/acp/connection.hpp"
#include "core/src/adapter/attempt.hpp"
#include "gateway/src/lib/acp_registries.hpp"

namespace velmar::app {

namespace json = boost::json;
using base::log::kv;
using core::chat::ChannelRef;
using core::chat::MessageRef;
using core::chat::Task;
using gateway::lib::AppState;
using gateway::schema::GatewayReply;

namespace {

// A name added here also needs a branch in configured(); without one its replies are dropped with
// no log line.
constexpr std::array<std::string_view, 8> kReplyPlatforms{"acp",    "telegram", "line",       "lineworks",
                                                          "feishu", "wecom",    "googlechat", "teams"};

// The comparison is exact, so "Telegram" is not known although "telegram" is.
bool known(std::string_view platform) {
  for (auto p : kReplyPlatforms)
    if (p == platform) return true;
  return false;
}

// Whether the state holds what the platform's reply code needs.
bool configured(const AppState& s, std::string_view platform) {
  if (platform == "acp") return s.reply_sinks != nullptr;
  if (platform == "telegram") return s.telegram_bot_token.has_value();
  if (platform == "line") return s.line_channel_access_token.has_value();
  if (platform == "lineworks") return s.lineworks != nullptr;
  if (platform == "feishu") return s.feishu != nullptr;
  if (platform == "wecom") return s.wecom != nullptr;
  if (platform == "googlechat") return s.google_chat != nullptr;
  if (platform == "teams") return s.teams != nullptr;
  return false;
}

// Serves both an unknown name and a platform without a registered operation, so the log line alone
// does not tell the two cases apart.
void warn_unknown(std::string_view platform) {
  VLOG_WARN(kUnifiedLogTarget, "unified adapter: unknown platform, cannot route reply", kv("platform", platform));
}

}  // namespace

std::string unified_message_id(base::time::SystemTime now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A negative count is clamped before the cast, which would otherwise wrap it to a huge number.
  // For example, 255 ns after the epoch gives "unified_ff". Equal clock readings give equal ids.
  const std::uint64_t n = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  return fmt::format("unified_{:x}", n);
}

UnifiedGatewayAdapter::UnifiedGatewayAdapter(std::shared_ptr<const AppState> state,
                                             std::shared_ptr<const gateway::lib::Registrations> registrations)
    : UnifiedGatewayAdapter(std::move(state), std::move(registrations), base::time::real_clock(),
                            std::string(kLineApiBase)) {}

// Each adapter starts with its own empty reaction map. The clock is kept as a plain pointer and
// not owned.
UnifiedGatewayAdapter::UnifiedGatewayAdapter(std::shared_ptr<const AppState> state,
                                             std::shared_ptr<const gateway::lib::Registrations> registrations,
                                             const base::time::Clock& clock, std::string line_api_base)
    : state_(std::move(state)),
      reactions_(std::make_shared<gateway::lib::ReactionMap>()),
      registrations_(std::move(registrations)),
      clock_(&clock),
      line_api_base_(std::move(line_api_base)) {}

// By default a reply answers the channel's origin event; dispatch_to_message overwrites reply_to
// afterwards. The command and the quoted id stay unset when absent, rather than becoming empty
// strings.
GatewayReply UnifiedGatewayAdapter::build_reply(const ChannelRef& channel, std::string_view text,
                                                std::optional<std::string_view> command,
                                                std::optional<std::string_view> quoted_message_id) {
  GatewayReply r;
  r.reply_to = channel.origin_event_id.value_or("");
  r.platform = channel.platform;
  r.channel.id = channel.channel_id;
  r.channel.thread_id = channel.thread_id;
  r.content.type = "text";
  r.content.text = std::string(text);
  if (command) r.command = std::string(*command);
  if (quoted_message_id) r.quote_message_id = std::string(*quoted_message_id);
  return r;
}

// The reply is taken by reference and used across a suspension, so the caller must keep it alive
// until the task has finished. dispatch_plain and fail_agent_turn do so by holding it in their own
// coroutine frames.
Task<void> UnifiedGatewayAdapter::dispatch_reply_with_error(const GatewayReply& reply,
                                                            std::optional<json::value> error_data) const {
  const std::string& platform = reply.platform;
  if (!known(platform)) {
    warn_unknown(platform);
    co_return;
  }
  if (!configured(*state_, platform)) co_return;
  // A null registrations_ is treated like a missing operation.
  const gateway::lib::ReplyOperation* op = registrations_ ? registrations_->reply_operation(platform) : nullptr;
  // Configured without a registration cannot happen in the shipped program,
  // whose start-up refuses such a configuration first.
  if (op == nullptr) {
    warn_unknown(platform);
    co_return;
  }
  gateway::lib::ReplyInputs in;
  // Inputs are assembled afresh for each call, but state and reactions are shared pointers, so
  // successive operations see the same reaction map.
  in.state = state_;
  in.reactions = reactions_;
  in.line_api_base = line_api_base_;
  in.error_data = std::move(error_data);
  // A reply operation logs its own failures; one that throws anyway must not
  // fail the turn's output, but a cancellation of the turn goes on up.
  auto call = (*op)(reply, std::move(in));
  auto [delivered, failure] = co_await core::adapter::attempt_value(std::move(call));
  if (failure) {
    VLOG_WARN(kUnifiedLogTarget, "unified adapter: reply operation failed", kv("platform", platform),
              kv("error", base::error_from(failure).one_line()));
    co_return;
  }
  // Three levels are tested: the attempt yielded a value, the operation reported an outcome, and
  // that outcome is false. An operation that reports no outcome is not counted as a loss.
  if (platform == "lineworks" && delivered && *delivered && !**delivered) {
    if (reply.command) {
      VLOG_ERROR(kUnifiedLogTarget, "lineworks reply delivery failed \u2014 reply lost", kv("channel", reply.channel.id),
                 kv("command", *reply.command));
    } else {
      VLOG_ERROR(kUnifiedLogTarget, "lineworks reply delivery failed \u2014 reply lost", kv("channel", reply.channel.id));
    }
  }
}

// Takes the reply by value so that it lives in this coroutine's frame while
// dispatch_reply_with_error works on a reference to it.
Task<void> UnifiedGatewayAdapter::dispatch_plain(GatewayReply reply) const {
  std::optional<json::value> none;
  co_await dispatch_reply_with_error(reply, std::move(none));
}

Task<void> UnifiedGatewayAdapter::dispatch_to_message(const MessageRef& message, std::string_view text,
                                                      std::string_view command) const {
  GatewayReply reply = build_reply(message.channel, text, command, std::nullopt);
  // The target is the message itself, not the event that began the turn: for message "m7" in a
  // channel with origin event "e1", reply_to becomes "m7".
  reply.reply_to = message.message_id;
  co_await dispatch_plain(std::move(reply));
}

Task<MessageRef> UnifiedGatewayAdapter::send_message(const ChannelRef& channel, std::string_view text) {
  GatewayReply reply = build_reply(channel, text, std::nullopt, std::nullopt);
  co_await dispatch_plain(std::move(reply));
  // The id is made up after the dispatch and returned even when the reply was dropped or failed,
  // so it is no proof of delivery.
  co_return MessageRef{channel, unified_message_id(clock_->now_system())};
}

Task<MessageRef> UnifiedGatewayAdapter::send_terminal_message(const ChannelRef& channel, std::string_view text,
                                                              std::optional<std::string> stop_reason) {
  std::optional<std::string> command;
  // On "acp" the reason "end_turn" becomes "finish_turn:end_turn". Without a reason, or on another
  // platform, the command stays unset. The string must outlive the build_reply call, which
  // receives only a view of it.
  if (channel.platform == "acp" && stop_reason) command = "finish_turn:" + *stop_reason;
  GatewayReply reply = build_reply(channel, text, command, std::nullopt);
  co_await dispatch_plain(std::move(reply));
  co_return MessageRef{channel, unified_message_id(clock_->now_system())};
}

Task<MessageRef> UnifiedGatewayAdapter::send_message_with_reply(const ChannelRef& channel, std::string_view text,
                                                                std::string_view quoted_id) {
  // The quoted id travels in its own field; reply_to still names the origin event.
  GatewayReply reply = build_reply(channel, text, std::nullopt, quoted_id);
  co_await dispatch_plain(std::move(reply));
  co_return MessageRef{channel, unified_message_id(clock_->now_system())};
}

// The title travels as the reply's text. Since no thread id comes back, the trigger's message id
// serves as one: trigger "m7" in channel "c1" yields thread "m7" with parent "c1".
Task<ChannelRef> UnifiedGatewayAdapter::create_thread(const ChannelRef& channel, const MessageRef& trigger,
                                                      std::string_view title) {
  GatewayReply reply = build_reply(channel, title, "create_topic", std::nullopt);
  co_await dispatch_plain(std::move(reply));
  ChannelRef thread;
  thread.platform = channel.platform;
  thread.channel_id = channel.channel_id;
  thread.thread_id = trigger.message_id;
  thread.parent_id = channel.channel_id;
  // Carried over so that later replies in the thread still answer the same origin event.
  thread.origin_event_id = channel.origin_event_id;
  co_return thread;
}

// The emoji travels as the reply's text, here and in remove_reaction.
Task<void> UnifiedGatewayAdapter::add_reaction(const MessageRef& message, std::string_view emoji) {
  co_await dispatch_to_message(message, emoji, "add_reaction");
}

Task<void> UnifiedGatewayAdapter::remove_reaction(const MessageRef& message, std::string_view emoji) {
  co_await dispatch_to_message(message, emoji, "remove_reaction");
}

Task<void> UnifiedGatewayAdapter::edit_message(const MessageRef& message, std::string_view text) {
  co_await dispatch_to_message(message, text, "edit_message");
}

Task<void> UnifiedGatewayAdapter::forward_agent_update(const ChannelRef& channel, json::value update) {
  // Compact, and a non-finite number as null: JSON cannot carry it.
  const std::string text = base::json::serialize(update);
  // The update is sent as JSON text in the ordinary text field; the command is what marks it as an
  // update rather than a message.
  GatewayReply reply = build_reply(channel, text, "agent_update", std::nullopt);
  co_await dispatch_plain(std::move(reply));
}

// Sends two replies in order: first the text to show, then the error with its data. A failed first
// delivery is only logged, so the second is still sent; a cancellation stops both. The edit names
// the origin event in reply_to, because no message reference is available here.
Task<void> UnifiedGatewayAdapter::fail_agent_turn(const ChannelRef& channel, std::string_view text,
                                                  std::string_view error, std::optional<json::value> error_data) {
  GatewayReply shown = build_reply(channel, text, "edit_message", std::nullopt);
  co_await dispatch_plain(std::move(shown));
  GatewayReply failed = build_reply(channel, error, "agent_error", std::nullopt);
  co_await dispatch_reply_with_error(failed, std::move(error_data));
}

// Platforms other than "acp" never need the relay and do not touch the registry. For "acp", a
// missing registry or an error answer throws, so the caller cannot mistake it for "not required".
Task<bool> UnifiedGatewayAdapter::agent_permission_relay_required(const ChannelRef& channel) {
  if (channel.platform != "acp") co_return false;
  if (!state_->reply_sinks) throw base::Error(std::string(kRelayRegistryUnavailable));
  auto answer = state_->reply_sinks->permission_relay_required(channel.channel_id);
  if (!answer) throw base::Error(answer.error());
  co_return answer.value();
}

Task<json::value> UnifiedGatewayAdapter::request_agent_permission(const ChannelRef& channel, bool relay_required,
                                                                  json::value params) {
  if (channel.platform != "acp") co_return json::value(core::acp::build_permission_response(&params));
  // Checked before relay_required, so an "acp" request without a registry throws even when the
  // response could be built locally.
  if (!state_->reply_sinks) throw base::Error(std::string(kRelayRegistryUnavailable));
  if (!relay_required) co_return json::value(core::acp::build_permission_response(&params));
  const gateway::lib::AcpRegistration* acp = registrations_ ? registrations_->acp() : nullptr;
  // The registration matters only once a relay is required; the local answers above do without it.
  if (acp == nullptr || !acp->request_permission) throw base::Error(std::string(core::chat::kRelayUnavailable));
  auto relayed = acp->request_permission(state_, channel.channel_id, std::move(params));
  gateway::lib::PermissionOutcome outcome = co_await std::move(relayed);
  if (auto* answer = std::get_if<json::value>(&outcome)) co_return std::move(*answer);
  if (auto* failure = std::get_if<gateway::lib::PermissionFailure>(&outcome)) throw base::Error(failure->text);
  // The remaining outcome is neither an answer nor a failure and is reported as a cancellation:
  // {"outcome": {"outcome": "cancelled"}}.
  json::object inner;
  inner["outcome"] = "cancelled";
  json::object cancelled;
  cancelled["outcome"] = std::move(inner);
  co_return json::value(std::move(cancelled));
}

bool UnifiedGatewayAdapter::renders_native_tables(std::string_view platform) const {
  return platform == "telegram" && state_->telegram_rich_messages;
}

bool UnifiedGatewayAdapter::use_streaming(bool) const {
  // An explicit telegram_streaming wins, even false beside enabled rich messages; unset, it
  // follows telegram_rich_messages. The argument is ignored and no platform is passed in, so the
  // answer is the same for every turn on this adapter.
  return state_->telegram_streaming.value_or(state_->telegram_rich_messages);
}

}  // namespace velmar::app
