#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/time/sleep.hpp"
#include "core/src/acp/errors.hpp"
#include "core/src/acp/redact.hpp"
#include "core/src/adapter/error_display.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/dispatch/dispatch_util.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/src/format/prompt_directives.hpp"
#include "core/src/reactions/status_reactions.hpp"

namespace velmar::core::dispatch {
namespace {

namespace asio = boost::asio;
using base::log::kv;

Task<void> send_quietly(chat::ChatAdapterPtr adapter, chat::ChannelRef channel, std::string text) {
  co_await detail::attempt(adapter->send_message(channel, text));
}

Task<void> report_session_failure(chat::ChatAdapterPtr adapter, chat::ChannelRef reply,
                                  const acp::SessionStartError& e) {
  if (reply.platform != "acp") {
    co_await send_quietly(adapter, reply, std::string(detail::kWarn) + adapter::format_user_error(e));
    co_return;
  }
  std::string text;
  std::optional<boost::json::value> relay;
  const acp::JsonRpcError* rpc = nullptr;
  if (e.request_error() && e.request_error()->rpc_error()) rpc = &*e.request_error()->rpc_error();
  if (rpc) {
    text = adapter::format_coded_error(rpc->code, rpc->message, rpc->data_message());
    relay = boost::json::value(rpc->relay_data());
  } else {
    text = adapter::format_user_error(e);
  }
  if (auto err = co_await detail::attempt(adapter->fail_agent_turn(reply, "", text, std::move(relay))))
    VLOG_WARN(kLogTarget, "failed to report session start failure", kv("error", detail::one_line(err)));
}

// The target is held so that its clock outlives the sleep.
Task<void> clear_after(std::shared_ptr<reactions::StatusReactionController> controller,
                       std::shared_ptr<DispatchTarget> target, std::chrono::milliseconds hold) {
  co_await base::time::sleep_for(target->clock(), hold);
  co_await controller->clear();
}

template <class T>
std::string bracketed(const std::vector<T>& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

}  // namespace

Task<void> dispatch_batch(std::vector<BufferedMessage> batch, std::string queue_key, chat::ChannelRef channel,
                          std::shared_ptr<DispatchTarget> target, chat::ChatAdapterPtr adapter,
                          bool other_bot_present) {
  if (batch.empty()) co_return;
  const base::time::Clock& clock = target->clock();
  const auto start = clock.now_steady();
  const std::string key = session_key(channel);
  const bool assistant_status = adapter->uses_assistant_status();

  if (!assistant_status) {
    const std::string queued = target->reactions_config().emojis.queued;
    for (const auto& m : batch) co_await detail::attempt(adapter->add_reaction(m.trigger, queued));
  }

  std::vector<std::size_t> tokens;
  std::vector<std::int64_t> waits;
  std::vector<std::string> senders;
  const auto after_marks = clock.now_steady();
  for (const auto& m : batch) {
    tokens.push_back(m.estimated_tokens);
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(after_marks - m.arrived_at).count());
    senders.push_back(fmt::format("{:?}", m.sender_name));
  }
  const BufferedMessage& newest = batch.back();
  const auto recipient = newest.stream_recipient;
  const chat::MessageRef trigger = newest.trigger;
  chat::ChannelRef reply = channel;
  reply.origin_event_id = newest.trigger.channel.origin_event_id;

  std::vector<boost::json::value> mcp_servers;
  std::optional<boost::json::value> session_meta;
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    if (mcp_servers.empty() && !it->mcp_servers.empty()) mcp_servers = it->mcp_servers;
    if (!session_meta && it->session_meta) session_meta = it->session_meta;
  }

  // Directives are read from the first message only.
  const format::ParseResult parsed = format::parse_directives(batch.front().text);
  std::optional<std::string> working_dir;
  std::optional<std::string> rejected;
  if (auto ws = parsed.metadata.directives.find("ws"); ws != parsed.metadata.directives.end()) {
    auto res = format::resolve_workspace(ws->second, target->workspace_aliases(), target->bot_home());
    if (res.ok()) {
      working_dir = res.directory->string();
    } else {
      rejected = res.error;
    }
  }

  bool fresh = false;
  std::optional<acp::SessionStartError> start_error;
  try {
    fresh = co_await target->ensure_session(key, working_dir, mcp_servers, session_meta);
  } catch (const acp::SessionStartError& e) {
    start_error = e;
  }
  if (start_error) {
    VLOG_ERROR(kLogTarget, "pool error in dispatch_batch", kv("error", start_error->message()));
    co_await report_session_failure(adapter, reply, *start_error);
    co_return;
  }

  const auto& title = parsed.metadata.title;
  if (fresh && !parsed.metadata.directives.empty()) {
    if (rejected) {
      co_await target->reset_session(key);
      if (title && !title->empty()) co_await detail::attempt(adapter->rename_thread(reply, *title));
      co_await send_quietly(adapter, reply, std::string(detail::kWarn) + *rejected);
      VLOG_ERROR(kLogTarget, "workspace directive rejected", kv("session_key", acp::redact_session_ids(key)),
                 kv("error", *rejected));
      co_return;
    }
    batch.front().text = parsed.prompt;
    if (title && !title->empty()) {
      if (auto err = co_await detail::attempt(adapter->rename_thread(reply, *title)))
        VLOG_WARN(kLogTarget, "failed to apply title directive", kv("session_key", acp::redact_session_ids(key)),
                  kv("error", detail::one_line(err)));
    }
  }

  std::vector<acp::ContentBlock> blocks;
  for (auto& m : batch) {
    auto packed = adapter::AdapterRouter::pack_arrival_event(m.sender_json, m.text, std::move(m.extra_blocks));
    for (auto& b : packed) blocks.push_back(std::move(b));
  }
  const std::size_t block_count = blocks.size();

  const config::ReactionsConfig& rc = target->reactions_config();
  auto controller = std::make_shared<reactions::StatusReactionController>(rc.enabled, adapter, trigger, rc.emojis,
                                                                          rc.timing, clock);

  if (co_await target->stopped_since(key, start)) {
    VLOG_INFO(kLogTarget, "turn stopped before it reached the agent");
    std::optional<std::string> reason = std::string("cancelled");
    co_await detail::attempt(adapter->send_terminal_message(reply, "", reason));
    co_return;
  }

  std::optional<std::string> failure;
  if (auto err = co_await detail::attempt(target->stream_prompt_blocks(adapter, key, std::move(blocks), reply, controller,
                                                                      other_bot_present, recipient, false)))
    failure = base::error_from(err).message();

  if (!assistant_status) {
    if (failure) {
      co_await controller->set_error();
    } else {
      co_await controller->set_done();
    }
    if (rc.remove_after_reply) {
      const auto hold = std::chrono::milliseconds(failure ? rc.timing.error_hold_ms : rc.timing.done_hold_ms);
      auto ex = co_await asio::this_coro::executor;
      base::async::spawn(ex, clear_after(controller, target, hold), "status reaction clear");
    }
  }
  if (failure) co_await send_quietly(adapter, reply, std::string(detail::kWarn) + *failure);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_steady() - start).count();
  // An "acp" channel id is a capability (a resume of it takes the session
  // over), so the span carries its tag.
  auto span = base::log::make_span("dispatch", {{"channel", acp::redact_session_ids(channel.channel_id)},
                                                {"adapter", adapter->platform()}});
  base::log::SpanGuard guard(span);
  VLOG_INFO(kLogTarget, "batch dispatched", kv("thread_key", acp::redact_session_ids(queue_key)),
            kv("events_per_dispatch", batch.size()), kv("packed_block_count", block_count),
            kv("agent_dispatch_ms", elapsed), kv("tokens_per_event", bracketed(tokens)), kv("wait_ms", bracketed(waits)),
            kv("senders", bracketed(senders)));
}

}  // namespace velmar::core::dispatch
