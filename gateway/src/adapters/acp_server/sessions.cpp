#include "gateway/src/adapters/acp_server/sessions.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/crypto/random.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/acp_server/cancel.hpp"
#include "gateway/src/adapters/acp_server/connection_context.hpp"
#include "gateway/src/adapters/acp_server/declarations.hpp"
#include "gateway/src/adapters/acp_server/prompt.hpp"
#include "gateway/src/adapters/acp_server/reply_sink.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "gateway/src/adapters/acp_server/tunnels.hpp"
#include "gateway/src/adapters/session_automation/session_automation.hpp"
#include "gateway/src/adapters/session_requests/session_requests.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/pool_requests.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace asio = boost::asio;
using acp_schema::RequestId;
using base::log::kv;

namespace {

std::optional<std::string> string_member(const std::optional<json::value>& params, std::string_view key) {
  const auto* v = params_member(params, key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

bool owned(const Connection& conn, const std::optional<std::string>& session_id) {
  std::optional<std::string_view> sid;
  if (session_id) sid.emplace(*session_id);
  return conn.scope.owns_session(sid);
}

const lib::AppState* app_of(const Connection& conn) { return conn.state->app.get(); }

// The idle sink of a session on this connection.
ReplySink idle_sink(const Connection& conn, const std::string& session_id, std::optional<ClientRequestHandle> client) {
  ReplySink sink;
  sink.session_id = session_id;
  sink.connection_id = conn.id;
  sink.outgoing = conn.client.outgoing;
  sink.connection_generation = conn.generation;
  sink.client = std::move(client);
  return sink;
}

// The accepted "acp" declarations open over this connection.
void start_declared_tunnels(Connection& conn, const std::vector<AcpMcpServer>& declared, const std::string& channel) {
  const TunnelOwner owner{conn.id, conn.generation, conn.client, conn.closed};
  spawn_acp_tunnels(declared, channel, conn.state->tunnels, owner, conn.tunnel_tasks, conn.state->timings.tunnel);
}
void withdraw_declared_tunnels(const Connection& conn, const std::vector<AcpMcpServer>& declared,
                               const std::string& channel, asio::any_io_executor ex) {
  (void)withdraw_declarations(*conn.state->tunnels, channel, declared, conn.generation, std::move(ex),
                              conn.state->timings.tunnel);
}

std::string rpc_text(const core::acp::RpcFailure& f) { return f.message; }

}  // namespace

asio::awaitable<void> handle_session_new(Connection& conn, RequestId id, std::optional<json::value> params) {
  if (!conn.initialized) {
    conn.answer_error(std::move(id), -32002, "Not initialized");
    co_return;
  }
  if (auto refusal = validate_new_session_params(params)) {
    conn.answer_error(std::move(id), -32602, std::move(*refusal));
    co_return;
  }
  auto accepted = accept_acp_servers(parse_acp_mcp_servers(params));
  if (auto* refusal = std::get_if<std::string>(&accepted)) {
    conn.answer_error(std::move(id), -32000, std::move(*refusal));
    co_return;
  }
  auto declared = std::move(std::get<std::vector<AcpMcpServer>>(accepted));
  if (permission_relay_requested(params)) {
    conn.new_relay = conn.client;
  } else {
    conn.new_relay.reset();
  }
  AcpSession record;
  if (conn.mcp_servers) {
    record.mcp_servers = parse_http_mcp_servers(params);
    record.session_meta = parse_session_meta(params);
  }
  const std::string uuid = base::crypto::uuid_v4();
  const std::string session_id = "sess_" + uuid;
  const std::string channel_id = "acp_" + uuid;
  record.channel_id = channel_id;
  {
    auto guard = co_await conn.table->mutex.lock();
    if (conn.table->sessions.size() >= kMaxConnectionSessions) {
      guard.unlock();
      conn.answer_error(std::move(id), -32000, std::string(kTooManySessions));
      co_return;
    }
    conn.table->sessions.insert_or_assign(session_id, std::move(record));
  }
  VLOG_DEBUG(kLogTarget, "ACP session created", kv("session", redact_id(session_id)));
  acp_schema::NewSessionResponse result{session_id};
  if (auto refusal = conn.scope.claim_or_refusal(channel_id)) {
    {
      auto guard = co_await conn.table->mutex.lock();
      conn.table->sessions.erase(session_id);
    }
    conn.answer_error(std::move(id), refusal->code, std::move(refusal->message));
    co_return;
  }
  {
    auto guard = co_await conn.table->mutex.lock();
    if (const auto it = conn.table->sessions.find(session_id); it != conn.table->sessions.end()) {
      it->second.client = conn.new_relay;
    }
  }
  if (conn.state->reply_sinks) {
    (void)install_reply_sink(*conn.state->reply_sinks, channel_id, idle_sink(conn, session_id, conn.new_relay));
  }
  conn.answer(std::move(id), result.to_json());
  if (conn.state->tunnels) start_declared_tunnels(conn, declared, channel_id);
}

asio::awaitable<void> handle_session_resume(Connection& conn, RequestId id, std::optional<json::value> params) {
  if (!conn.initialized) {
    conn.answer_error(std::move(id), -32002, "Not initialized");
    co_return;
  }
  if (auto refusal = validate_resume_session_params(params)) {
    conn.answer_error(std::move(id), -32602, std::move(*refusal));
    co_return;
  }
  auto accepted = accept_acp_servers(parse_acp_mcp_servers(params));
  if (auto* refusal = std::get_if<std::string>(&accepted)) {
    conn.answer_error(std::move(id), -32000, std::move(*refusal));
    co_return;
  }
  auto declared = std::move(std::get<std::vector<AcpMcpServer>>(accepted));
  const auto session_id = string_member(params, "sessionId");
  const auto channel = session_id ? derive_channel_id(*session_id) : std::nullopt;
  if (channel) {
    if (auto refusal = conn.scope.claim_or_refusal(*channel)) {
      conn.answer_error(std::move(id), refusal->code, std::move(refusal->message));
      co_return;
    }
  }
  if (permission_relay_requested(params)) {
    conn.resume_relay = conn.client;
  } else {
    conn.resume_relay.reset();
  }
  if (!session_id) {
    conn.answer_error(std::move(id), -32602, "Missing sessionId");
    co_return;
  }
  if (!channel) {
    conn.answer_error(std::move(id), -32602, "Invalid sessionId: expected the form sess_<uuid>");
    co_return;
  }
  const auto* servers = params_member(params, "mcpServers");
  const bool servers_given = servers && servers->is_array();
  {
    auto guard = co_await conn.table->mutex.lock();
    const auto it = conn.table->sessions.find(*session_id);
    const AcpSession* stored = it == conn.table->sessions.end() ? nullptr : &it->second;
    if (stored && stored->prompt_in_flight->load()) {
      guard.unlock();
      conn.answer_error(std::move(id), -32001, "Session busy: a prompt is in progress; cannot resume");
      co_return;
    }
    if (!stored && conn.table->sessions.size() >= kMaxConnectionSessions) {
      guard.unlock();
      conn.answer_error(std::move(id), -32000, std::string(kTooManySessions));
      co_return;
    }
    AcpSession record;
    record.channel_id = *channel;
    if (conn.mcp_servers) {
      if (servers_given) {
        record.mcp_servers = parse_http_mcp_servers(params);
      } else if (stored) {
        record.mcp_servers = stored->mcp_servers;
      }
      if (stored) record.session_meta = stored->session_meta;
      const auto* meta = params_member(params, "_meta");
      if (meta && meta->is_object()) {
        if (auto fresh = parse_session_meta(params)) record.session_meta = std::move(*fresh);
      }
    }
    conn.table->sessions.insert_or_assign(*session_id, std::move(record));
  }
  VLOG_DEBUG(kLogTarget, "ACP session resumed", kv("session", redact_id(*session_id)));
  json::object result = acp_schema::ResumeSessionResponse{}.to_json().as_object();
  // A session some connection here opened has no conversation to lose yet
  // while the pool holds nothing of it.
  const bool known_here = conn.state->reply_sinks && conn.state->reply_sinks->has_sink(*channel);
  const auto* app = app_of(conn);
  if (app && app->pool_alive_tx) {
    auto reply = std::make_shared<base::async::Oneshot<bool>>();
    lib::AliveRequest req{lib::acp_pool_key(*channel), reply};
    if (app->pool_alive_tx->try_send(std::move(req)) == base::async::TrySendResult::Sent) {
      std::optional<bool> alive;
      try {
        alive = co_await base::async::with_timeout(reply->receive(), conn.state->timings.liveness_reply);
      } catch (const base::async::TimeoutError&) {
      }
      if (alive) {
        json::object meta;
        meta["velmar-ext/sessionAlive"] = *alive;
        result["_meta"] = std::move(meta);
      }
      if (alive && !*alive && !known_here) {
        auto guard = co_await conn.table->mutex.lock();
        if (const auto it = conn.table->sessions.find(*session_id); it != conn.table->sessions.end()) {
          it->second.unrestored = true;
        }
      }
    }
  }
  if (conn.state->reply_sinks) {
    {
      auto guard = co_await conn.table->mutex.lock();
      if (const auto it = conn.table->sessions.find(*session_id); it != conn.table->sessions.end()) {
        it->second.client = conn.resume_relay;
      }
    }
    (void)install_reply_sink(*conn.state->reply_sinks, *channel, idle_sink(conn, *session_id, conn.resume_relay));
  }
  conn.answer(std::move(id), json::value(std::move(result)));
  if (conn.state->tunnels) {
    auto ex = co_await asio::this_coro::executor;
    if (servers_given) withdraw_declared_tunnels(conn, declared, *channel, ex);
    start_declared_tunnels(conn, declared, *channel);
  }
}

asio::awaitable<void> handle_session_close(Connection& conn, RequestId id, std::optional<json::value> params) {
  if (!conn.initialized) {
    conn.answer_error(std::move(id), -32002, "Not initialized");
    co_return;
  }
  const auto session_id = string_member(params, "sessionId");
  if (!owned(conn, session_id)) {
    conn.answer_error(std::move(id), -32003, "Session belongs to another runtime binding");
    co_return;
  }
  if (!conn.is_operator()) {
    bool attached = false;
    if (session_id) {
      auto guard = co_await conn.table->mutex.lock();
      attached = conn.table->sessions.contains(*session_id);
    }
    if (!attached) {
      conn.answer_error(std::move(id), -32003, "Session is not attached to this connection");
      co_return;
    }
  }
  const auto channel = session_id ? derive_channel_id(*session_id) : std::nullopt;
  if (!channel) {
    conn.answer_error(std::move(id), -32602, "Invalid sessionId");
    co_return;
  }
  const auto* app = app_of(conn);
  if (!app || !app->pool_reset_tx) {
    conn.answer_error(std::move(id), -32601, "Closing a session requires the unified runtime");
    co_return;
  }
  // The reset set takes every key: a burst of closes is never refused.
  app->pool_reset_tx->send(lib::acp_pool_key(*channel));
  {
    auto guard = co_await conn.table->mutex.lock();
    conn.table->sessions.erase(*session_id);
  }
  if (conn.state->reply_sinks) remove_idle_reply_sink(*conn.state->reply_sinks, *channel);
  conn.answer(std::move(id), json::object());
}

asio::awaitable<void> handle_session_cancel(Connection& conn, std::optional<RequestId> id,
                                            std::optional<json::value> params) {
  const auto session_id = string_member(params, "sessionId");
  if (!owned(conn, session_id)) {
    if (id) conn.answer_error(std::move(*id), -32003, "Session belongs to another runtime binding");
    co_return;
  }
  std::optional<std::string> record_channel;
  bool attached = false;
  if (session_id) {
    auto guard = co_await conn.table->mutex.lock();
    if (const auto it = conn.table->sessions.find(*session_id); it != conn.table->sessions.end()) {
      attached = true;
      record_channel = it->second.channel_id;
    }
  }
  if (!conn.is_operator() && !attached) {
    if (id) conn.answer_error(std::move(*id), -32003, "Session is not attached to this connection");
    co_return;
  }
  if (id) {
    conn.answer_error(std::move(*id), -32600, "session/cancel is a notification and must not carry an id");
    co_return;
  }
  if (!session_id) co_return;
  const auto channel = record_channel ? record_channel : derive_channel_id(*session_id);
  if (!channel) co_return;
  const auto app = conn.state->app;
  if (!app) co_return;
  auto ex = co_await asio::this_coro::executor;
  if (app->cancel_hook && app->session_operations && app->automation) {
    auto& ops = *app->session_operations;
    auto* requests = app->session_requests.get();
    auto start = [&]() -> std::optional<session_operations::Cancellation> {
      if (requests) requests->cancel_pending(*channel);
      return ops.start_cancellation(*channel);
    };
    auto cancellation = app->automation->cancel_with(*channel, start);
    if (cancellation) {
      NativeCancelTimings timings;
      timings.poll = conn.state->timings.native_cancel_poll;
      timings.resend = conn.state->timings.native_cancel_resend;
      timings.bound = conn.state->timings.native_cancel_bound;
      timings.clock = conn.state->timings.clock;
      drive_native_cancel(app, *channel, std::move(*cancellation), timings, ex);
    }
    co_return;
  }
  if (app->session_requests) app->session_requests->cancel_pending(*channel);
  if (app->automation) app->automation->cancel(*channel);
  schema::ChannelInfo where;
  where.id = *channel;
  where.type = "dm";
  schema::SenderInfo sender{"acp_client", "acp_client", "ACP Client", false};
  std::vector<std::string> mentions;
  auto event = schema::GatewayEvent::create("acp", std::move(where), std::move(sender), std::string(),
                                            "acpcancel_" + base::crypto::uuid_v4(), std::move(mentions));
  event.event_type = "session_cancel";
  std::string text;
  try {
    text = schema::write_event(event);
  } catch (const std::exception& e) {
    VLOG_WARN(kLogTarget, "ACP: failed to serialize cancel event", kv("session", redact_id(*session_id)),
              kv("error", e.what()));
    co_return;
  }
  const bool delivered = app->event_tx && app->event_tx->receiver_count() > 0 && app->event_tx->send(std::move(text));
  if (!delivered) {
    VLOG_WARN(kLogTarget, "ACP: cancel could not reach agent backend", kv("session", redact_id(*session_id)));
    send_pool_cancel(*app, *channel);
  }
}

namespace {

// Copies of what a configuration task needs: it runs beside the connection.
struct ConfigTask {
  std::shared_ptr<const lib::AppState> app;
  std::shared_ptr<OutboundQueue> outgoing;
  std::string method;
  RequestId id;
  std::optional<json::value> params;
  bool mcp_servers = false;
  std::chrono::milliseconds reply_wait{35000};
  std::chrono::milliseconds restore_wait{90000};
};

void send(const std::shared_ptr<OutboundQueue>& q, acp_schema::JsonRpcResponse r) { (void)q->push(r.to_text()); }

void send_result(const std::shared_ptr<OutboundQueue>& q, RequestId id, core::acp::RpcResult result) {
  if (auto* failure = std::get_if<core::acp::RpcFailure>(&result)) {
    send(q, acp_schema::JsonRpcResponse::error(std::move(id), failure->code, rpc_text(*failure)));
  } else {
    send(q, acp_schema::JsonRpcResponse::success(std::move(id), std::move(std::get<json::value>(result))));
  }
}

asio::awaitable<void> run_session_config(ConfigTask t) {
  auto fail = [&t](std::int32_t code, std::string message) {
    send(t.outgoing, acp_schema::JsonRpcResponse::error(t.id, code, std::move(message)));
  };
  const auto session_id = string_member(t.params, "sessionId");
  const auto channel = session_id ? derive_channel_id(*session_id) : std::nullopt;
  if (!channel) {
    fail(-32602, "Invalid sessionId");
    co_return;
  }
  std::optional<std::pair<std::string, std::string>> option;
  if (t.method == "session/set_config_option") {
    const auto config_id = string_member(t.params, "configId");
    const auto value = string_member(t.params, "value");
    if (!config_id || config_id->empty() || config_id->size() > 200 || !value || value->size() > 500) {
      fail(-32602, "configId and value must be strings");
      co_return;
    }
    option.emplace(*config_id, *value);
  }
  std::optional<lib::RestoreContext> restore;
  if (const auto* r = params_member(t.params, "restore")) {
    if (!t.mcp_servers) {
      fail(-32601, "Session restore context is disabled");
      co_return;
    }
    const std::optional<json::value> restore_params(*r);
    auto meta = parse_session_meta(restore_params);
    if (!meta) {
      fail(-32602, "Restore requires bounded session metadata");
      co_return;
    }
    const auto* servers = r->as_object().if_contains("mcpServers");
    if (!servers || !servers->is_array()) {
      fail(-32602, "Restore requires an explicit mcpServers array");
      co_return;
    }
    restore.emplace(lib::RestoreContext{parse_http_mcp_servers(restore_params), json::value(std::move(*meta))});
  }
  if (!t.app || !t.app->pool_config_tx) {
    fail(-32601, "Session configuration requires the unified runtime");
    co_return;
  }
  std::optional<session_operations::PromptGuard> configuring;
  if ((option || restore) && t.app->session_operations) {
    configuring.emplace(t.app->session_operations->configuration(*channel));
  }
  const bool restoring = restore.has_value();
  auto reply = std::make_shared<base::async::Oneshot<core::acp::RpcResult>>();
  lib::AcpPoolConfigRequest req{lib::acp_pool_key(*channel), std::move(option), std::move(restore), reply};
  if (t.app->pool_config_tx->try_send(std::move(req)) != base::async::TrySendResult::Sent) {
    fail(-32000, "Configuration queue is full");
    co_return;
  }
  std::optional<core::acp::RpcResult> answer;
  try {
    const auto wait = restoring ? t.restore_wait : t.reply_wait;
    answer = co_await base::async::with_timeout(reply->receive(), wait);
  } catch (const base::async::TimeoutError&) {
  }
  configuring.reset();
  if (!answer) {
    fail(-32603, "Runtime did not confirm session configuration");
    co_return;
  }
  send_result(t.outgoing, t.id, std::move(*answer));
}

asio::awaitable<void> run_agent_config(std::shared_ptr<const lib::AppState> app, std::shared_ptr<OutboundQueue> out,
                                       RequestId id, std::optional<std::string> model,
                                       std::chrono::milliseconds wait) {
  auto reply = std::make_shared<base::async::Oneshot<core::acp::RpcResult>>();
  lib::AgentConfigRequest req{std::move(model), reply};
  if (app->pool_config_query_tx->try_send(std::move(req)) != base::async::TrySendResult::Sent) {
    send(out, acp_schema::JsonRpcResponse::error(std::move(id), -32000, "Configuration queue is full"));
    co_return;
  }
  std::optional<core::acp::RpcResult> answer;
  try {
    answer = co_await base::async::with_timeout(reply->receive(), wait);
  } catch (const base::async::TimeoutError&) {
  }
  if (!answer) {
    send(out, acp_schema::JsonRpcResponse::error(std::move(id), -32603, "Agent did not report its configuration"));
    co_return;
  }
  send_result(out, std::move(id), std::move(*answer));
}

}  // namespace

void handle_session_config(Connection& conn, std::string method, RequestId id, std::optional<json::value> params) {
  if (!conn.initialized) {
    conn.answer_error(std::move(id), -32002, "Not initialized");
    return;
  }
  if (!owned(conn, string_member(params, "sessionId"))) {
    conn.answer_error(std::move(id), -32003, "Session belongs to another runtime binding");
    return;
  }
  if (conn.running_requests() >= kMaxRequestTasks) {
    conn.answer_error(std::move(id), -32000, "Too many in-flight requests");
    return;
  }
  ConfigTask t;
  t.app = conn.state->app;
  t.outgoing = conn.client.outgoing;
  t.method = std::move(method);
  t.id = std::move(id);
  t.params = std::move(params);
  t.mcp_servers = conn.mcp_servers;
  t.reply_wait = conn.state->timings.config_reply;
  t.restore_wait = conn.state->timings.config_restore_reply;
  conn.config_tasks.spawn(run_session_config(std::move(t)), "acp session config");
}

void handle_agent_config(Connection& conn, RequestId id, std::optional<json::value> params) {
  if (!conn.initialized) {
    conn.answer_error(std::move(id), -32002, "Not initialized");
    return;
  }
  std::optional<std::string> model;
  if (const auto* m = params_member(params, "model"); m && !m->is_null()) {
    if (!m->is_string() || m->get_string().empty() || m->get_string().size() > 500) {
      conn.answer_error(std::move(id), -32602, "model must be a string");
      return;
    }
    model.emplace(m->get_string());
  }
  const auto& app = conn.state->app;
  if (!app || !app->pool_config_query_tx) {
    conn.answer_error(std::move(id), -32601, "Session configuration requires the unified runtime");
    return;
  }
  if (conn.running_requests() >= kMaxRequestTasks) {
    conn.answer_error(std::move(id), -32000, "Too many in-flight requests");
    return;
  }
  conn.config_tasks.spawn(
      run_agent_config(app, conn.client.outgoing, std::move(id), std::move(model), conn.state->timings.agent_config_reply),
      "acp agent config");
}

}  // namespace velmar::gateway::adapters::acp_server
