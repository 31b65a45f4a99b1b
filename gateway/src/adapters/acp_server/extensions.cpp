#include "gateway/src/adapters/acp_server/extensions.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/async/errors.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto/random.hpp"
#include "gateway/src/adapters/acp_server/connection_context.hpp"
#include "gateway/src/adapters/acp_server/reply_sink.hpp"
#include "gateway/src/adapters/acp_server/runtime_files.hpp"
#include "gateway/src/adapters/acp_server/runtime_snapshot.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "gateway/src/adapters/runtime_job/jobs.hpp"
#include "gateway/src/adapters/runtime_login/signin.hpp"
#include "gateway/src/adapters/runtime_login/status.hpp"
#include "gateway/src/adapters/runtime_usage/runtime_usage.hpp"
#include "gateway/src/adapters/session_automation/session_automation.hpp"
#include "gateway/src/adapters/session_operations/session_operations.hpp"
#include "gateway/src/adapters/session_requests/session_requests.hpp"
#include "gateway/src/adapters/session_snapshot/session_snapshot.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using acp_schema::JsonRpcResponse;
using acp_schema::RequestId;

constexpr std::array<std::string_view, 15> kExtensionMethods{{
    "_velmar/session/steer",
    "_velmar/session/state",
    "_velmar/session/requests",
    "_velmar/session/credentials",
    "_velmar/runtime/state",
    "_velmar/runtime/login",
    "_velmar/runtime/login/input",
    "_velmar/runtime/login/cancel",
    "_velmar/runtime/job",
    "_velmar/runtime/job/cancel",
    "_velmar/runtime/terminal/start",
    "_velmar/runtime/terminal/input",
    "_velmar/runtime/terminal/resize",
    "_velmar/runtime/terminal/ack",
    "_velmar/runtime/terminal/close",
}};

const json::value* param(const std::optional<json::value>& params, std::string_view key) {
  if (!params) return nullptr;
  const auto* obj = params->if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

std::optional<std::string_view> text_param(const std::optional<json::value>& params, std::string_view key) {
  const auto* v = param(params, key);
  if (v && v->is_string()) return std::string_view(v->get_string());
  return std::nullopt;
}

const json::object* object_param(const std::optional<json::value>& params, std::string_view key) {
  const auto* v = param(params, key);
  return v ? v->if_object() : nullptr;
}

std::optional<std::string> channel_of(const std::optional<json::value>& params) {
  const auto sid = text_param(params, "sessionId");
  return sid ? derive_channel_id(*sid) : std::nullopt;
}

// Where one method's answer goes: the writer it had at dispatch (the
// connection's, or the copy a detached task took). Without an id nothing
// is sent.
struct Reply {
  std::shared_ptr<OutboundQueue> out;
  std::optional<RequestId> id;

  void result(json::value value) const {
    if (id) (void)out->push(JsonRpcResponse::success(*id, std::move(value)).to_text());
  }
  void error(std::int32_t code, std::string message) const {
    if (id) (void)out->push(JsonRpcResponse::error(*id, code, std::move(message)).to_text());
  }
};

// What a detached steering or credentials task takes at dispatch.
struct Detached {
  std::shared_ptr<const lib::AppState> app;
  Reply reply;
  std::optional<json::value> params;
  SessionScope scope;
  bool is_operator = false;
  bool initialized = false;
};

bool owned(const SessionScope& scope, const std::optional<json::value>& params) {
  return scope.owns_session(text_param(params, "sessionId"));
}

// The common first checks: the operator right, then initialization.
bool refused_common(const Reply& reply, bool needs_operator, bool is_operator, bool initialized) {
  if (needs_operator && !is_operator) {
    reply.error(-32003, "Runtime operator credential required");
    return true;
  }
  if (!initialized) {
    reply.error(-32002, "Not initialized");
    return true;
  }
  return false;
}

bool is_true(const json::value* v) { return v && v->is_bool() && v->get_bool(); }

// {"jsonrpc":"2.0","method":"session/update",...} with `update` for the sink's session.
void notify(const SinkView& sink, const json::object& update) {
  if (sink.outgoing) (void)sink.outgoing->push(session_update_text(sink.session_id, update));
}

asio::awaitable<void> run_steer(Detached t) {
  const Reply& reply = t.reply;
  if (refused_common(reply, true, t.is_operator, t.initialized)) co_return;
  if (!owned(t.scope, t.params)) {
    reply.error(-32003, "Session belongs to another runtime binding");
    co_return;
  }
  if (!t.params) {
    reply.error(-32602, "Missing params");
    co_return;
  }
  const auto message_id = text_param(t.params, "messageId");
  const bool message_ok = message_id && base::crypto::parse_uuid(*message_id).has_value();
  const auto channel = channel_of(t.params);
  const json::array* prompt = steering_prompt(&*t.params);
  const lib::AppState* app = t.app.get();
  if (!message_ok || !channel || !prompt || !app || !app->steer_hook) {
    reply.error(-32602, "Invalid or unsupported steering request");
    co_return;
  }
  const auto snapshot = co_await read_runtime_snapshot(*app, *channel);
  const json::value* actions = snapshot ? snapshot->if_contains("actions") : nullptr;
  if (!actions || !actions->is_object() || !is_true(actions->get_object().if_contains("steer"))) {
    reply.error(-32004, "Runtime cannot accept steering now");
    co_return;
  }
  std::optional<session_operations::PromptGuard> steering;
  if (app->session_operations) steering.emplace(app->session_operations->steering(*channel));
  ReplyRegistry* registry = reply_registry(*app);
  if (app->automation && app->automation->enabled(*channel)) {
    auto current = co_await read_runtime_snapshot(*app, *channel);
    const auto sink = current && registry ? find_reply_sink(*registry, *channel) : std::nullopt;
    if (sink && app->session_snapshots &&
        app->session_snapshots->should_publish(*channel, *current, sink->connection_id)) {
      notify(*sink, session_info_update("velmar-ext/runtimeState", std::move(*current)));
    }
  }
  auto answer = co_await app->steer_hook(*channel, json::value(*prompt));
  if (auto* failure = std::get_if<core::acp::RpcFailure>(&answer)) {
    steering.reset();
    reply.error(failure->code, std::move(failure->message));
    co_return;
  }
  json::value ack = std::move(std::get<json::value>(answer));
  const json::value* outcome = ack.is_object() ? ack.get_object().if_contains("outcome") : nullptr;
  if (outcome && outcome->is_string() && outcome->get_string() == "injected" && registry) {
    if (const auto sink = find_reply_sink(*registry, *channel)) {
      json::object receipt;
      receipt["id"] = *message_id;
      receipt["text"] = steering_receipt_text(*prompt);
      notify(*sink, session_info_update("velmar-ext/steeringMessage", std::move(receipt)));
    }
  }
  steering.reset();
  reply.result(std::move(ack));
}

asio::awaitable<void> run_credentials(Detached t) {
  const Reply& reply = t.reply;
  if (refused_common(reply, true, t.is_operator, t.initialized)) co_return;
  if (!owned(t.scope, t.params)) {
    reply.error(-32003, "Session belongs to another runtime binding");
    co_return;
  }
  const auto channel = channel_of(t.params);
  const json::object* expected = object_param(t.params, "expected");
  const json::object* fresh = object_param(t.params, "credentials");
  if (!channel || !expected || !fresh || !t.app || !t.app->credentials_hook) {
    reply.error(-32602, "Invalid credentials request");
    co_return;
  }
  const auto failure = co_await t.app->credentials_hook(*channel, json::value(*expected), json::value(*fresh));
  if (failure) {
    reply.error(-32004, *failure);
    co_return;
  }
  reply.result(json::object());
}

// A hook or service that throws gets the caller an internal error instead
// of leaving the request unanswered (or ending the connection).
void answer_failure(const Reply& reply, const std::exception_ptr& failure) {
  if (base::async::is_cancellation(failure)) std::rethrow_exception(failure);
  reply.error(-32603, "Internal error");
}

asio::awaitable<void> run_detached(Detached t, bool steer) {
  const Reply reply = t.reply;
  std::exception_ptr failure;
  try {
    if (steer) {
      co_await run_steer(std::move(t));
    } else {
      co_await run_credentials(std::move(t));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) answer_failure(reply, failure);
}

// Starts a steering or credentials task; its answer goes to the writer
// copied now, and is dropped when the connection has gone.
asio::awaitable<void> start_detached(Connection& conn, std::string_view method, std::optional<RequestId> id,
                                     std::optional<json::value> params) {
  Detached t{conn.state->app, Reply{conn.client.outgoing, std::move(id)}, std::move(params), conn.scope,
             conn.is_operator(), conn.initialized};
  auto ex = co_await asio::this_coro::executor;
  const bool steer = method == "_velmar/session/steer";
  base::async::spawn(ex, run_detached(std::move(t), steer), steer ? "acp steer" : "acp credentials");
}

asio::awaitable<void> session_state(Connection& conn, const Reply& reply, const std::optional<json::value>& params) {
  if (refused_common(reply, false, conn.is_operator(), conn.initialized)) co_return;
  if (!owned(conn.scope, params)) {
    reply.error(-32003, "Session belongs to another runtime binding");
    co_return;
  }
  const bool snapshots = conn.snapshots->get();
  if (snapshots && !conn.is_operator()) {
    const std::string sid(text_param(params, "sessionId").value_or(""));
    bool attached = false;
    {
      auto guard = co_await conn.table->mutex.lock();
      attached = conn.table->sessions.contains(sid);
    }
    if (!attached) {
      reply.error(-32003, "Session is not attached to this connection");
      co_return;
    }
  }
  const auto channel = channel_of(params);
  if (!channel) {
    reply.error(-32602, "Invalid sessionId");
    co_return;
  }
  const lib::AppState* app = conn.state->app.get();
  if (!app || !app->session_state_hook) {
    reply.error(-32601, "Runtime state unavailable");
    co_return;
  }
  if (!snapshots) {
    reply.result(co_await app->session_state_hook(*channel));
    co_return;
  }
  auto snapshot = co_await read_runtime_snapshot(*app, *channel);
  reply.result(snapshot ? json::value(std::move(*snapshot)) : json::value(nullptr));
}

asio::awaitable<void> session_requests(Connection& conn, const Reply& reply, const std::optional<json::value>& params) {
  if (refused_common(reply, true, conn.is_operator(), conn.initialized)) co_return;
  if (!params) {
    reply.error(-32602, "Missing params");
    co_return;
  }
  const auto channel = channel_of(params);
  if (!channel) {
    reply.error(-32602, "Invalid sessionId");
    co_return;
  }
  if (!conn.scope.owns(*channel)) {
    reply.error(-32003, "Session belongs to another runtime binding");
    co_return;
  }
  const lib::AppState* app = conn.state->app.get();
  std::optional<json::object> snapshot;
  if (app) snapshot = co_await read_runtime_snapshot(*app, *channel);
  if (text_param(params, "operation") == std::optional<std::string_view>("register")) {
    const json::value* state = snapshot ? snapshot->if_contains("state") : nullptr;
    if (!state || !state->is_string() || state->get_string() != "active") {
      reply.error(-32001, "No active runtime operation owns this request");
      co_return;
    }
  }
  // Only the frame layer's tests run without a gateway state.
  const json::object* request = params->if_object();
  if (!app || !app->session_requests || !request) {
    reply.error(-32603, "Internal error");
    co_return;
  }
  auto handled = app->session_requests->handle(*channel, *request);
  if (auto* text = std::get_if<std::string>(&handled)) {
    reply.error(-32602, std::move(*text));
    co_return;
  }
  reply.result(std::move(std::get<json::object>(handled)));
}

json::object null_usage() {
  json::object usage;
  usage["cpuMillicores"] = nullptr;
  usage["diskTotalBytes"] = nullptr;
  usage["diskUsedBytes"] = nullptr;
  usage["memoryBytes"] = nullptr;
  return usage;
}

asio::awaitable<void> runtime_state(Connection& conn, const Reply& reply) {
  if (refused_common(reply, true, conn.is_operator(), conn.initialized)) co_return;
  const lib::AppState* app = conn.state->app.get();
  if (!app || !app->list_sessions_hook) {
    reply.error(-32601, "Runtime inventory unavailable");
    co_return;
  }
  std::vector<std::string> channels = co_await app->list_sessions_hook();
  if (app->session_operations) {
    for (auto& c : app->session_operations->channels()) channels.push_back(std::move(c));
  }
  std::erase_if(channels, [&](const std::string& c) { return !conn.scope.owns(c); });
  std::sort(channels.begin(), channels.end());
  channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
  json::array sessions;
  for (const auto& channel : channels) {
    auto snapshot = co_await read_runtime_snapshot(*app, channel);
    if (!snapshot) continue;
    std::string sid = channel;
    if (const auto at = sid.find("acp_"); at != std::string::npos) sid.replace(at, 4, "sess_");
    (*snapshot)["sessionId"] = std::move(sid);
    sessions.push_back(std::move(*snapshot));
  }
  const auto settings = conn.state->settings;
  json::object usage;
  try {
    std::vector<std::string> disks;
    if (settings) disks = settings->disk_paths;
    usage = co_await runtime_usage::snapshot(std::move(disks));
  } catch (const std::exception&) {
    usage = null_usage();
  }
  json::value authenticated = nullptr;
  if (settings && settings->auth_command) {
    runtime_login::StatusSettings status;
    status.auth_command = settings->auth_command;
    const auto answer = co_await runtime_login::authenticated(std::move(status), conn.state->timings.status_command);
    if (answer) authenticated = *answer;
  } else if (settings && settings->auth_file) {
    auto present = [list = *settings->auth_file] { return auth_files_present(list); };
    authenticated = co_await base::async::run_blocking(std::move(present));
  }
  auto read_expiry = [settings] { return runtime_credential_expires_at(settings.get()); };
  const auto expires = co_await base::async::run_blocking(std::move(read_expiry));
  json::object result;
  result["authenticated"] = std::move(authenticated);
  result["credentialExpiresAt"] = expires ? json::value(*expires) : json::value(nullptr);
  result["sessions"] = std::move(sessions);
  result["usage"] = std::move(usage);
  reply.result(std::move(result));
}

// Sign-in frames go to the connection's writer; the attempt's end does not
// close the connection.
class WriterSink final : public runtime_login::FrameSink {
 public:
  explicit WriterSink(std::shared_ptr<OutboundQueue> out) : out_(std::move(out)) {}
  void push(std::string text) override { (void)out_->push(std::move(text)); }

 private:
  std::shared_ptr<OutboundQueue> out_;
};

asio::awaitable<void> runtime_login_method(Connection& conn, std::string_view method, const Reply& reply,
                                           const std::optional<json::value>& params) {
  if (refused_common(reply, true, conn.is_operator(), conn.initialized)) co_return;
  const auto attempt = text_param(params, "attemptId");
  if (method == "_velmar/runtime/login") {
    if (!attempt || !runtime_login::valid_attempt_id(*attempt)) {
      reply.error(-32602, "Invalid attemptId");
      co_return;
    }
    const auto& settings = conn.state->settings;
    if (!settings || !settings->login_command) {
      reply.error(-32601, "This runtime has no sign-in command configured");
      co_return;
    }
    runtime_login::SignInHook hook;
    if (conn.state->app && conn.state->app->cleanup_hook) hook = conn.state->app->cleanup_hook;
    auto ex = co_await asio::this_coro::executor;
    const auto failure = runtime_login::start(ex, *settings->login_command, std::string(*attempt), conn.id,
                                              std::make_shared<WriterSink>(conn.client.outgoing), std::move(hook));
    if (failure) {
      reply.error(failure->code, failure->message);
      co_return;
    }
    json::object started;
    started["started"] = true;
    reply.result(std::move(started));
  } else if (method == "_velmar/runtime/login/input") {
    const auto failure = runtime_login::send_input(attempt.value_or(""), text_param(params, "text").value_or(""));
    if (failure) {
      reply.error(failure->code, failure->message);
      co_return;
    }
    json::object delivered;
    delivered["delivered"] = true;
    reply.result(std::move(delivered));
  } else {
    json::object cancelled;
    cancelled["cancelled"] = runtime_login::cancel(attempt);
    reply.result(std::move(cancelled));
  }
}

// Runs one job and answers it; the task sits in the connection's job set.
asio::awaitable<void> run_job(runtime_job::RuntimeJobs jobs, runtime_job::JobRequest request, std::string owner,
                              Reply reply) {
  auto outcome = co_await runtime_job::run(std::move(jobs), std::move(request), std::move(owner));
  if (auto* failure = std::get_if<runtime_job::JobFailure>(&outcome)) {
    reply.error(failure->code, std::move(failure->message));
    co_return;
  }
  reply.result(std::move(std::get<json::object>(outcome)));
}

void runtime_job_method(Connection& conn, std::string_view method, const Reply& reply,
                        const std::optional<json::value>& params) {
  if (refused_common(reply, true, conn.is_operator(), conn.initialized)) return;
  if (method == "_velmar/runtime/job/cancel") {
    const auto job_id = text_param(params, "jobId");
    if (!job_id) {
      reply.error(-32602, "Invalid jobId");
      return;
    }
    json::object cancelled;
    cancelled["cancelled"] = runtime_job::cancel(*job_id);
    reply.result(std::move(cancelled));
    return;
  }
  const runtime_job::RuntimeJobs jobs = conn.state->settings ? conn.state->settings->jobs : runtime_job::RuntimeJobs{};
  auto parsed = runtime_job::parse_request(params ? &*params : nullptr, jobs);
  if (auto* text = std::get_if<std::string>(&parsed)) {
    reply.error(-32602, std::move(*text));
    return;
  }
  conn.job_runs.spawn(run_job(jobs, std::move(std::get<runtime_job::JobRequest>(parsed)), conn.id, reply),
                      "acp runtime job");
}

// Terminal frames go to the connection's writer; a closed writer ends the
// terminal.
class WriterFrames final : public runtime_terminal::FrameSink {
 public:
  explicit WriterFrames(std::shared_ptr<OutboundQueue> out) : out_(std::move(out)) {}
  bool push(std::string text) override { return out_->push(std::move(text)); }

 private:
  std::shared_ptr<OutboundQueue> out_;
};

asio::awaitable<void> runtime_terminal_method(Connection& conn, std::string_view method, const Reply& reply,
                                              const std::optional<json::value>& params) {
  if (refused_common(reply, true, conn.is_operator(), conn.initialized)) co_return;
  json::value given = nullptr;
  if (params) given = *params;
  auto sink = std::make_shared<WriterFrames>(conn.client.outgoing);
  auto answer = co_await conn.terminals.request(std::string(method), std::move(given), std::move(sink));
  if (auto* text = std::get_if<std::string>(&answer)) {
    reply.error(-32006, std::move(*text));
    co_return;
  }
  reply.result(std::move(std::get<json::value>(answer)));
}

}  // namespace

bool is_extension_method(std::string_view method) noexcept {
  return std::any_of(kExtensionMethods.begin(), kExtensionMethods.end(), [&](std::string_view m) {
    return m.size() == method.size() && m == method;
  });
}

asio::awaitable<void> handle_extension(Connection& conn, std::string_view method, std::optional<RequestId> id,
                                       std::optional<json::value> params) {
  if (method == "_velmar/session/steer" || method == "_velmar/session/credentials") {
    if (!id && method != "_velmar/session/credentials") co_return;
    co_await start_detached(conn, method, std::move(id), std::move(params));
    co_return;
  }
  if (!id) co_return;
  const Reply reply{conn.client.outgoing, std::move(id)};
  std::exception_ptr failure;
  try {
    if (method == "_velmar/session/state") {
      co_await session_state(conn, reply, params);
    } else if (method == "_velmar/session/requests") {
      co_await session_requests(conn, reply, params);
    } else if (method == "_velmar/runtime/state") {
      co_await runtime_state(conn, reply);
    } else if (method.starts_with("_velmar/runtime/login")) {
      co_await runtime_login_method(conn, method, reply, params);
    } else if (method.starts_with("_velmar/runtime/job")) {
      runtime_job_method(conn, method, reply, params);
    } else if (method.starts_with("_velmar/runtime/terminal/")) {
      co_await runtime_terminal_method(conn, method, reply, params);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) answer_failure(reply, failure);
}

}  // namespace velmar::gateway::adapters::acp_server
