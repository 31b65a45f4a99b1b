#include "gateway/src/adapters/feishu/ws.hpp"

#include <optional>
#include <variant>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "base/net/tls.hpp"
#include "gateway/src/adapters/feishu/event_types.hpp"
#include "gateway/src/adapters/feishu/guards.hpp"
#include "gateway/src/adapters/feishu/log_detail.hpp"

namespace velmar::gateway::adapters::feishu {

namespace asio = boost::asio;

namespace ws_message_impl {
namespace {

std::string shown(const std::optional<std::string>& v) { return v ? *v : std::string("none"); }

// The encrypted form of an event payload: its "encrypt" text, when the
// payload's top level is an object with a string "encrypt".
std::optional<std::string> encrypted_part(std::string_view payload) {
  if (payload.find("\"encrypt\"") == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 64;
  const auto v = boost::json::parse(payload, ec, {}, opts);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* e = v.get_object().if_contains("encrypt");
  if (!e || !e->is_string()) return std::nullopt;
  return std::string(e->get_string());
}

}  // namespace
}  // namespace ws_message_impl

asio::awaitable<void> handle_ws_message(ProcessInputs in, std::string payload) {
  if (auto encrypted = ws_message_impl::encrypted_part(payload)) {
    const auto& key = in.adapter->config().encrypt_key;
    if (!key) {
      VLOG_WARN(detail::kTarget, "feishu ws: encrypted event could not be decrypted",
                base::log::kv("reason", "FEISHU_ENCRYPT_KEY is not set"));
      co_return;
    }
    auto plain = decrypt_event(key->expose(), *encrypted);
    if (auto* e = std::get_if<DecryptError>(&plain)) {
      VLOG_WARN(detail::kTarget, "feishu ws: encrypted event could not be decrypted", base::log::kv("reason", e->text));
      co_return;
    }
    payload = std::move(std::get<std::string>(plain));
  }
  FeishuEventEnvelope envelope;
  try {
    envelope = read_envelope(payload);
  } catch (const std::exception&) {
    co_return;  // not an event document
  }
  if (envelope.challenge) {
    VLOG_DEBUG(detail::kTarget, "feishu ws challenge received (ignored in WS mode)",
               base::log::kv("challenge", *envelope.challenge));
    co_return;
  }
  if (envelope.event && envelope.event->sender) {
    const auto& sender = *envelope.event->sender;
    const std::optional<std::string> id = sender.sender_id ? sender.sender_id->open_id : std::nullopt;
    VLOG_DEBUG(detail::kTarget, "feishu ws event sender", base::log::kv("sender_type", ws_message_impl::shown(sender.sender_type)),
               base::log::kv("sender_id", ws_message_impl::shown(id)));
  }
  if (envelope.header && envelope.header->event_id && in.adapter->dedupe().is_duplicate(*envelope.header->event_id)) {
    co_return;
  }
  in.path = IntakePath::WebSocket;
  co_await process_message_event(std::move(in), std::move(envelope));
}

asio::awaitable<void> websocket_task(ProcessInputs in, base::async::WatchReceiver<bool> shutdown) {
  auto adapter = in.adapter;
  WsHooks hooks;
  hooks.before_connect = [adapter]() -> asio::awaitable<void> {
    if (co_await adapter->bot_open_id()) co_return;
    std::string id;
    try {
      auto token = co_await adapter->get_token();
      id = co_await get_bot_info(*adapter, adapter->api_base(), std::move(token));
    } catch (const std::exception&) {
      co_return;  // the connection goes on without an identity
    }
    VLOG_INFO(detail::kTarget, "feishu bot identity resolved on reconnect", base::log::kv("bot_open_id", id));
    auto guard = co_await adapter->bot_identity().lock.write();
    adapter->bot_identity().open_id = std::move(id);
  };
  hooks.endpoint = [adapter]() -> asio::awaitable<std::string> {
    const auto& c = adapter->config();
    co_return co_await get_ws_endpoint(*adapter, adapter->api_base(), c.app_id, c.app_secret);
  };
  hooks.on_payload = [in](std::string payload) -> asio::awaitable<void> {
    ProcessInputs inputs = in;
    co_await handle_ws_message(std::move(inputs), std::move(payload));
  };
  WsLoopSettings settings;
  settings.tls = adapter->ws_tls() ? adapter->ws_tls() : base::net::make_client_tls_context();
  settings.clock = &adapter->clock();
  // The timings name the first wait after a failure, twice the delay a
  // clean end waits.
  settings.first_delay = adapter->timings().backoff_base / 2;
  settings.max_delay = adapter->timings().backoff_cap;
  co_await run_websocket(std::move(hooks), std::move(settings), std::move(shutdown));
}

std::shared_ptr<base::async::TaskSet> start_websocket(asio::any_io_executor executor, ProcessInputs in,
                                                      base::async::WatchReceiver<bool> shutdown) {
  auto set = std::make_shared<base::async::TaskSet>(executor);
  set->spawn(websocket_task(std::move(in), std::move(shutdown)), "feishu websocket");
  return set;
}

}  // namespace velmar::gateway::adapters::feishu
