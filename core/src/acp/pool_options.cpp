// The session pool's configuration options (of a live session, of a fresh
// one, and the gateway's configuration step) and steering into a running
// turn.
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "core/src/acp/pool_impl.hpp"

namespace velmar::core::acp {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// ----------------------------------------------------------------- steering

asio::awaitable<RpcResult> SessionPool::steer_session(std::string key, json::value prompt) {
  // Steering goes through its own handle and does not take the connection's lock. A running turn
  // holds that lock, so waiting for it would deliver the text after the turn it is meant for.
  auto im = impl_;
  std::optional<SteeringHandle> h;
  {
    // The handle is copied out so that the state lock is free during the write and the wait for
    // the answer.
    auto r = co_await im->state_lock.read();
    if (auto* rec = im->find(key)) h = rec->steering;
  }
  if (!h) co_return RpcFailure{-32004, "This session does not support native steering"};
  json::object params;
  params["_meta"] = json::object{{"steering", json::object{{"idleBehavior", "promptRequired"}}}};
  params["prompt"] = std::move(prompt);
  params["sessionId"] = h->session_id();
  json::value request_params(std::move(params));
  // Two limits apply, one to writing the request and one to the agent's acknowledgement, and the
  // outcome tells which stage failed.
  auto answer = co_await h->request_outcome("_session/steering", std::move(request_params),
                                            im->settings.timeouts.stdin_write, im->settings.timeouts.steering_ack);
  const auto outcome = answer.first;
  auto& reply = answer.second;
  using O = SteeringHandle::Outcome;
  switch (outcome) {
    case O::WriteFailed:
      co_return RpcFailure{-32603, "Runtime input closed"};
    // The request was already written when this limit ran out, so the agent may still act on it. A
    // caller that simply sends the text again risks delivering it twice.
    case O::TimedOut:
      co_return RpcFailure{-32001, "Steering acknowledgement timed out; delivery is unknown"};
    case O::Closed:
      co_return RpcFailure{-32603, "Runtime response closed"};
    case O::Answered:
      break;
  }
  // An error from the agent keeps its own code and message, while the codes above and below are
  // chosen here.
  if (reply->error) co_return RpcFailure{static_cast<std::int32_t>(reply->error->code), reply->error->message};
  if (!reply->result || reply->result->is_null()) co_return RpcFailure{-32603, "Missing steering acknowledgement"};
  // An acknowledgement must be an object whose "outcome" is "injected" or "promptRequired". For
  // example {"outcome":"queued"} is refused as invalid rather than taken as success.
  const auto* o = reply->result->is_object() ? reply->result->as_object().if_contains("outcome") : nullptr;
  if (!o || !o->is_string() || (o->as_string() != "injected" && o->as_string() != "promptRequired"))
    co_return RpcFailure{-32603, "Invalid steering acknowledgement"};
  co_return RpcResult{*reply->result};
}

// ----------------------------------------------------------------- options

asio::awaitable<std::vector<ConfigOption>> SessionPool::get_config_options(std::string key) {
  // Waits for a running turn to end before it reads the options. A key without a connection gives
  // an empty list, where set_config_option throws.
  auto im = impl_;
  SharedConnection c;
  {
    auto r = co_await im->state_lock.read();
    if (auto* p = im->connection_of(key)) c = *p;
  }
  if (!c) co_return std::vector<ConfigOption>{};
  auto g = co_await c->lock.lock();
  co_return c->conn->config_options();
}

asio::awaitable<std::vector<ConfigOption>> SessionPool::set_config_option(std::string key, std::string config_id,
                                                                          std::string value) {
  auto im = impl_;
  SharedConnection c;
  {
    auto r = co_await im->state_lock.read();
    if (auto* p = im->connection_of(key)) c = *p;
  }
  if (!c) throw base::Error(fmt::format("no connection for thread {}", detail::rk(key)));
  // The guard is declared after c and so is destroyed before it, which keeps the lock's memory
  // valid until the unlock.
  auto g = co_await c->lock.lock();
  co_return co_await c->conn->set_config_option(config_id, value);
}

namespace {
json::value options_json(const std::vector<ConfigOption>& o) {
  return json::object{{"configOptions", config_options_to_json(o)}};
}
}  // namespace

// Starts an agent of its own with a new session to learn what a fresh session would offer. The
// connection is not entered in the pool's records.
asio::awaitable<RpcResult> SessionPool::fresh_config_options(std::optional<std::string> model) {
  auto im = impl_;
  if (im->closed->load()) co_return RpcFailure{-32603, detail::kShuttingDown};
  const auto& agent = im->settings.agent;
  try {
    // The directory is made on a blocking thread, off the executor. A failure is swallowed here,
    // and the launch that follows decides whether the agent can run.
    auto job = [wd = agent.working_dir] { detail::create_dirs_private(wd); };
    co_await base::async::run_blocking(std::move(job));
  } catch (const std::exception&) {
  }
  LaunchSpec launch{agent.command, agent.args, agent.working_dir, agent.env, agent.inherit_env};
  std::shared_ptr<AcpConnection> conn;
  const std::vector<milliseconds> no_backoff;
  try {
    conn = co_await spawn_initialized(im->ex, launch, no_backoff, im->settings.timeouts.connection);
  } catch (const std::exception&) {
  }
  if (!conn) co_return RpcFailure{-32603, "Agent did not start"};
  // Starting the agent and opening its session are told apart by separate failures, so a caller
  // can see which step went wrong.
  bool started = false;
  try {
    const std::vector<json::value> none;
    const std::optional<json::value> no_meta;
    co_await conn->session_new(agent.working_dir, none, no_meta);
    started = true;
  } catch (const std::exception&) {
  }
  if (!started) co_return RpcFailure{-32603, "Agent did not start a session"};
  // Defaults go in before the requested model, so an explicit model wins over a default one. A
  // default that the agent refuses is skipped and the rest are still tried.
  for (const auto& [id, value] : im->settings.default_config_options) {
    try {
      co_await conn->set_config_option_strict(id, value);
    } catch (const std::exception&) {
    }
  }
  if (model) {
    const ConfigOption* opt = nullptr;
    for (const auto& o : conn->config_options())
      if ((o.category && *o.category == "model") || o.id == "model") {
        opt = &o;
        break;
      }
    bool offered = false;
    if (opt)
      for (const auto& v : opt->options)
        if (v.value == *model) offered = true;
    // An agent with no model option at all ends here too, since nothing was offered.
    if (!offered) co_return RpcFailure{-32602, "Unknown model"};
    // No request is sent when the model is already the current one.
    if (opt->current_value != *model) {
      bool ok = false;
      const std::string id = opt->id;
      try {
        co_await conn->set_config_option_strict(id, *model);
        ok = true;
      } catch (const std::exception&) {
      }
      if (!ok) co_return RpcFailure{-32603, "Agent did not select the model"};
    }
  }
  // The list is read again after the changes, so the reply shows what the agent now holds.
  co_return RpcResult{options_json(conn->config_options())};
}

asio::awaitable<RpcResult> SessionPool::session_config_options(std::string key,
                                                               std::optional<std::pair<std::string, std::string>> option) {
  auto im = impl_;
  const RpcFailure not_running{-32004, "Session is not running; send a message to resume it"};
  // The second pass exists for one case: the agent has lost the session, which is then restored
  // and asked again. It looks the connection up anew, because restoring may have replaced it.
  for (int pass = 0; pass < 2; ++pass) {
    SharedConnection c;
    {
      auto r = co_await im->state_lock.read();
      if (auto* p = im->connection_of(key)) c = *p;
    }
    if (!c) co_return not_running;
    bool lost = false;
    {
      // A busy session is reported at once instead of waited for, unlike in set_config_option.
      auto g = c->lock.try_lock();
      if (!g) co_return RpcFailure{-32005, "Session is responding; wait for the current turn to finish"};
      if (!c->conn->alive()) co_return not_running;
      if (!option) co_return RpcResult{options_json(c->conn->config_options())};
      // The pair is checked against the agent's own list first, so an unknown id or value does not
      // reach the agent.
      bool known = false;
      for (const auto& o : c->conn->config_options())
        if (o.id == option->first)
          for (const auto& v : o.options)
            if (v.value == option->second) known = true;
      if (!known) co_return RpcFailure{-32602, "Unknown configuration option or value"};
      // The error is carried out of the handler in this variable because co_await, which the
      // recovery below needs, is not allowed inside a catch block.
      std::optional<AcpRequestError> failure;
      bool ok = false;
      try {
        co_await c->conn->set_config_option_strict(option->first, option->second);
        ok = true;
      } catch (const AcpRequestError& e) {
        failure = e;
      } catch (const std::exception&) {
      }
      if (ok) co_return RpcResult{options_json(c->conn->config_options())};
      // Can be true in the first pass alone, so a session lost again after its restore gives the
      // plain failure below instead of another round.
      lost = pass == 0 && failure && failure->rpc_error() && session_lost(*failure->rpc_error());
      if (!lost) co_return RpcFailure{-32603, "Agent could not confirm the configuration change"};
    }
    // The guard went out of scope with the block above, and now the pointer goes too, so neither
    // the lock nor this reference is held while the session is suspended and restored.
    c.reset();
    co_await im->suspend_session(key);
    bool restored = false;
    try {
      const std::vector<json::value> none;
      co_await im->get_or_restore(key, std::nullopt, none, std::nullopt, true);
      restored = true;
    } catch (const std::exception&) {
    }
    if (!restored) co_return RpcFailure{-32004, "Saved session could not be restored"};
  }
  co_return RpcFailure{-32603, "Agent could not confirm the configuration change"};
}

}  // namespace velmar::core::acp
