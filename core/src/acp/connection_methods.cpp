// The ACP method layer of an agent connection: the permission responder and
// steering handle, requests and the prompt turn, initialize, the session
// methods, configuration options and usage.
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "core/src/acp/agent_env.hpp"
#include "core/src/acp/connection.hpp"
#include "core/src/acp/connection_transport.hpp"
#include "core/src/acp/log_detail.hpp"
#include "base/json/write.hpp"

namespace velmar::core::acp {

namespace asio = boost::asio;
namespace log = base::log;

namespace {
using detail::kTarget;
}  // namespace

using detail::closed_error;
using detail::limit_for;
using detail::log_send;
using detail::request_response;
using detail::WriteError;

// ---------------------------------------------------------------- responder, steering

asio::awaitable<void> PermissionResponder::respond(json::value result) {
  JsonRpcResponse r;
  // The id goes back as the JSON value that was given for the request, number or string, because
  // the agent matches the answer by it.
  r.id = id_;
  r.result = std::move(result);
  std::string line = r.to_line();
  log_send(line);
  co_await stdin_->write_line(line, limit_);
}

asio::awaitable<JsonRpcMessage> SteeringHandle::request(std::string_view method, std::optional<json::value> params,
                                                        std::chrono::milliseconds limit) {
  co_return co_await request_response(shared_, std::string(method), std::move(params), limit);
}

asio::awaitable<std::pair<SteeringHandle::Outcome, std::optional<JsonRpcMessage>>> SteeringHandle::request_outcome(
    std::string_view method, json::value params, std::chrono::milliseconds write_limit,
    std::chrono::milliseconds reply_limit) {
  // Past this line the coroutine uses its own reference and no member, so the handle may go away
  // while the request is waiting.
  auto sh = shared_;
  const std::uint64_t id = sh->next_id.fetch_add(1);
  std::string line = JsonRpcRequest::make(id, method, std::move(params)).to_line();
  // Registered before the write, so an answer that comes at once finds its waiter.
  auto slot = sh->add_pending(id);
  bool write_failed = false;
  try {
    log_send(line);
    co_await sh->stdin->write_line(line, write_limit);
  } catch (const WriteError&) {
    write_failed = true;
  }
  if (write_failed) {
    sh->remove_pending(id);
    std::pair<Outcome, std::optional<JsonRpcMessage>> out{Outcome::WriteFailed, std::nullopt};
    co_return out;
  }
  std::optional<JsonRpcMessage> reply;
  bool timed_out = false;
  try {
    reply = co_await base::async::with_timeout(slot->receive(), reply_limit);
  } catch (const base::async::TimeoutError&) {
    timed_out = true;
  }
  // Reached after an answer, a close and a time-out alike. A response that comes later finds no
  // waiter under this id.
  sh->remove_pending(id);
  std::pair<Outcome, std::optional<JsonRpcMessage>> out{Outcome::Answered, std::nullopt};
  // The time-out is tested first because it leaves reply empty too and would otherwise be reported
  // as Closed. A message without an id also counts as Closed. Answered says just that a response
  // came; it may carry an error, which the caller has to look for.
  if (timed_out)
    out.first = Outcome::TimedOut;
  else if (!reply || !reply->id)
    out.first = Outcome::Closed;
  else
    out.second = std::move(reply);
  co_return out;
}

asio::awaitable<void> SteeringHandle::write_line(std::string_view line, std::chrono::milliseconds limit) {
  log_send(line);
  co_await shared_->stdin->write_line(line, limit);
}

// ---------------------------------------------------------------- requests, prompt turn

asio::awaitable<void> AcpConnection::send_raw(std::string_view line) {
  log_send(line);
  co_await shared_->stdin->write_line(line, shared_->timeouts.write);
}

asio::awaitable<JsonRpcMessage> AcpConnection::send_request_response(std::string_view method,
                                                                      std::optional<json::value> params) {
  co_return co_await request_response(shared_, std::string(method), std::move(params), limit_for(shared_->timeouts, method));
}

asio::awaitable<JsonRpcMessage> AcpConnection::send_request(std::string_view method, std::optional<json::value> params) {
  JsonRpcMessage m = co_await send_request_response(method, std::move(params));
  // An error response becomes an exception here, but a response without a result passes, so
  // callers check m.result before they use it.
  if (m.error) throw AcpRequestError::agent(*m.error);
  co_return m;
}

asio::awaitable<AcpRequestError> AcpConnection::connection_closed(std::string_view method) {
  co_return co_await closed_error(shared_, std::string(method));
}

asio::awaitable<PromptTurn> AcpConnection::session_prompt(const std::vector<ContentBlock>& blocks,
                                                          std::optional<std::string> instructions_update) {
  last_used_ = std::chrono::steady_clock::now();
  auto& act = *shared_->activity;
  act.touch();
  act.end_prompt_permission_wait();
  // The mark stays set until prompt_done clears it, so a turn that was started here has to be
  // ended there.
  act.set_in_flight(true);
  if (!session_id_) throw base::Error("no session");
  // The sender goes into the slot before the prompt is written, so the first notifications of this
  // turn find the new channel. Storing it drops whatever sender the slot held before.
  auto [tx, rx] = make_turn_channel();
  {
    std::lock_guard lock(shared_->notify_mu);
    shared_->notify_tx = std::move(tx);
  }
  const std::uint64_t id = shared_->next_id.fetch_add(1);
  json::array prompt;
  for (const auto& b : blocks) prompt.push_back(b.to_json());
  json::object params;
  params["prompt"] = std::move(prompt);
  params["sessionId"] = *session_id_;
  if (instructions_update) params["_meta"] = json::object{{"tarkel-ext/instructionsUpdate", *instructions_update}};
  std::string line = JsonRpcRequest::make(id, "session/prompt", json::value(std::move(params))).to_line();
  auto slot = shared_->add_pending(id);
  co_await send_raw(line);
  // Returns as soon as the prompt is written. The caller reads rx for the updates and waits on
  // slot for the final response; no time limit is applied to that wait here.
  co_return PromptTurn{id, std::move(rx), std::move(slot)};
}

asio::awaitable<void> AcpConnection::abandon_request(std::uint64_t id) {
  shared_->remove_pending(id);
  if (!session_id_) co_return;
  // This is a notification: it has no id, so no reply is awaited. It names the session and not the
  // request, so it asks the agent to end whatever turn that session is running.
  json::object cancel{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", json::object{{"sessionId", *session_id_}}}};
  try {
    co_await send_raw(base::json::to_sorted_json(cancel));
  } catch (...) {
  }
}

void AcpConnection::prompt_done(std::optional<NotifySender> sender) {
  {
    std::lock_guard lock(shared_->fallback_mu);
    // The sender is copied here and moved into the notify slot below, so the two blocks cannot
    // simply change places. The channel stays open as long as one of the slots holds a copy, and
    // nullopt empties both. The two locks are taken one after the other, not nested.
    shared_->fallback_tx = sender;
  }
  {
    std::lock_guard lock(shared_->notify_mu);
    shared_->notify_tx = std::move(sender);
  }
  shared_->activity->touch();
  shared_->activity->set_in_flight(false);
  last_used_ = std::chrono::steady_clock::now();
}

// ---------------------------------------------------------------- initialize, sessions

json::object initialize_params() {
  json::object air{{"capabilities", json::array{"asyncTasks"}}, {"version", 1}};
  json::object meta{{"jetbrains", json::object{{"air", std::move(air)}}}, {"terminal_output", true}};
  return json::object{{"clientCapabilities", json::object{{"_meta", std::move(meta)}}},
                      {"clientInfo", json::object{{"name", "velmar"}, {"version", "0.1.0"}}},
                      {"protocolVersion", 1}};
}

asio::awaitable<void> AcpConnection::initialize() {
  JsonRpcMessage m = co_await send_request("initialize", json::value(initialize_params()));
  // A reply without a result is read as an empty object, so the lookups below miss and fall back
  // to their defaults: the name "unknown" and all three flags false.
  json::value result = m.result ? *m.result : json::value(json::object());
  const json::value* name = find_pointer(result, "/agentInfo/name");
  agent_name_ = name && name->is_string() ? std::string(name->get_string()) : std::string("unknown");
  const json::value* steer = find_pointer(result, "/_meta/steering/supported");
  supports_steering_ = steer && steer->is_bool() && steer->get_bool();
  const json::value* load = find_pointer(result, "/agentCapabilities/loadSession");
  load_session_ = load && load->is_bool() && load->get_bool();
  const json::value* resume = find_pointer(result, "/agentCapabilities/sessionCapabilities/resume");
  // Resume is announced by presence, not by a boolean: an empty object {} turns it on, and a
  // missing or null member leaves it off.
  resume_session_ = resume && !resume->is_null();
  VLOG_INFO(kTarget, "initialized", log::kv("agent", agent_name_), log::kv("load_session", load_session_),
            log::kv("resume_session", resume_session_));
}

json::object session_new_params(const std::string& cwd, const std::vector<json::value>& mcp_servers,
                                const std::optional<json::value>& meta) {
  json::object p;
  if (meta) p["_meta"] = *meta;
  p["cwd"] = cwd;
  json::array servers;
  for (const auto& s : mcp_servers) servers.push_back(s);
  p["mcpServers"] = std::move(servers);
  return p;
}

json::object session_load_params(const std::string& session_id, const std::string& cwd,
                                 const std::vector<json::value>& mcp_servers, const std::optional<json::value>& meta) {
  json::object p = session_new_params(cwd, mcp_servers, meta);
  p["sessionId"] = session_id;
  return p;
}

asio::awaitable<std::string> AcpConnection::session_new(const std::string& cwd, const std::vector<json::value>& mcp_servers,
                                                        const std::optional<json::value>& meta) {
  JsonRpcMessage m = co_await send_request("session/new", json::value(session_new_params(cwd, mcp_servers, meta)));
  // sid points into m.result, so the id is copied out of it below. A non-null sid also proves that
  // m.result holds a value, which the later parse_config_options call relies on.
  const json::value* sid = m.result ? find_pointer(*m.result, "/sessionId") : nullptr;
  // Nothing has been stored at this point, so a failed or malformed reply leaves the connection's
  // earlier session record as it was.
  if (!sid || !sid->is_string()) throw AcpRequestError::other(base::Error("no sessionId in session/new response"));
  std::string id(sid->get_string());
  VLOG_INFO(kTarget, "session created", log::kv("session_id", id));
  session_id_ = id;
  mcp_servers_ = mcp_servers;
  stable_env_ = meta_stable_env(meta);
  config_options_ = parse_config_options(*m.result);
  if (!config_options_.empty()) VLOG_INFO(kTarget, "parsed configOptions", log::kv("count", config_options_.size()));
  shared_->activity->state().initialized();
  co_return id;
}

asio::awaitable<void> AcpConnection::session_load(const std::string& session_id, const std::string& cwd,
                                                  const std::vector<json::value>& mcp_servers,
                                                  const std::optional<json::value>& meta) {
  // Resume is preferred where initialize found it. Otherwise session/load is sent without a look
  // at load_session_, so checking that is up to the caller.
  const char* method = resume_session_ ? "session/resume" : "session/load";
  JsonRpcMessage m = co_await send_request(method, json::value(session_load_params(session_id, cwd, mcp_servers, meta)));
  VLOG_INFO(kTarget, "session loaded", log::kv("session_id", session_id));
  session_id_ = session_id;
  mcp_servers_ = mcp_servers;
  stable_env_ = meta_stable_env(meta);
  if (m.result) config_options_ = parse_config_options(*m.result);
  shared_->activity->state().initialized();
}

// ---------------------------------------------------------------- options, usage

asio::awaitable<std::vector<ConfigOption>> AcpConnection::set_config_option(const std::string& config_id,
                                                                           const std::string& value) {
  if (!session_id_) throw base::Error("no session");
  json::object params{{"configId", config_id}, {"sessionId", *session_id_}, {"value", value}};
  try {
    JsonRpcMessage m = co_await send_request("session/set_config_option", json::value(std::move(params)));
    if (m.result) config_options_ = parse_config_options(*m.result);
    VLOG_INFO(kTarget, "config option set", log::kv("config_id", config_id), log::kv("value", value));
    co_return config_options_;
  } catch (const AcpRequestError& e) {
    // Only an agent that does not know the request gets the command as a
    // prompt; any other failure (a rejected value, a lost agent) is the answer.
    if (e.kind() != AcpRequestError::Kind::Agent || e.rpc_error()->code != -32601) throw;
  }
  std::string cmd = fmt::format("/{} {}", config_id, value);
  VLOG_INFO(kTarget, "set_config_option not supported, falling back to prompt", log::kv("cmd", cmd));
  json::object prompt_params{{"prompt", json::array{json::object{{"text", cmd}, {"type", "text"}}}},
                             {"sessionId", *session_id_}};
  // This goes out as a plain request and waits for the final response. Unlike session_prompt it
  // installs no turn channel and does not set the in-flight mark. An error response throws and
  // leaves config_options_ unchanged.
  co_await send_request("session/prompt", json::value(std::move(prompt_params)));
  // The prompt's response is not read for options, so the matching entry is updated by hand. An id
  // that is not in the list changes nothing.
  for (auto& o : config_options_)
    if (o.id == config_id) o.current_value = value;
  co_return config_options_;
}

asio::awaitable<std::vector<ConfigOption>> AcpConnection::set_config_option_strict(const std::string& config_id,
                                                                                  const std::string& value) {
  if (!session_id_) throw base::Error("no session");
  json::object params{{"configId", config_id}, {"sessionId", *session_id_}, {"value", value}};
  std::optional<JsonRpcMessage> m;
  try {
    // The lower-level call keeps two cases apart: an error response is returned and leaves the
    // known options standing, while a request that failed without one throws.
    m = co_await send_request_response("session/set_config_option", json::value(std::move(params)));
  } catch (const AcpRequestError&) {
    // Whether the agent applied the change is unknown at this point, so the old list can no longer
    // be taken as its state.
    config_options_.clear();
    throw;
  }
  if (m->error) throw AcpRequestError::agent(*m->error);
  // A missing result and an empty list end the same way: the stored list becomes empty and the
  // call throws.
  config_options_ = m->result ? parse_config_options(*m->result) : std::vector<ConfigOption>{};
  if (config_options_.empty()) throw base::Error("agent did not return configuration options");
  co_return config_options_;
}

asio::awaitable<UsageReport> AcpConnection::get_usage() {
  // The test looks for a part of the name in lower case, so "My Kiro Agent" passes. The name is
  // empty until initialize has run and "unknown" if the agent gave none; both are refused.
  if (base::text::to_lower(agent_name_).find("kiro") == std::string::npos)
    throw base::Error(fmt::format("usage query is not supported by this backend ({})",
                                  agent_name_.empty() ? std::string("unknown agent") : agent_name_));
  if (!session_id_) throw base::Error("no session");
  json::object params{{"command", json::object{{"args", json::object()}, {"command", "usage"}}}, {"sessionId", *session_id_}};
  JsonRpcMessage m = co_await send_request(kUsageMethod, json::value(std::move(params)));
  if (!m.result) throw base::Error("empty usage response");
  auto report = parse_usage_report(*m.result);
  if (!report) throw base::Error("could not parse usage response from agent");
  co_return std::move(*report);
}

// ---------------------------------------------------------------- helpers

JsonRpcMessage with_recent_stderr(JsonRpcMessage m, const SessionActivity& activity) {
  if (!m.error || m.error->code != -32603) return m;
  // A detail the agent wrote itself (a text, or a "message", "details" or
  // "error" member) is kept; a blank one is filled in.
  if (m.error->data) {
    const json::value& d = *m.error->data;
    if (d.is_string() && !base::text::trim(d.get_string()).empty()) return m;
    // An object is judged by these members: {"message": "disk full"} is returned untouched, while
    // {"message": " "} or {"code": 5} goes on to be filled in.
    if (d.is_object())
      for (const char* key : {"message", "details", "error"})
        if (auto* v = d.get_object().if_contains(key); v && v->is_string() && !base::text::trim(v->get_string()).empty())
          return m;
  }
  auto tail = activity.stderr_tail();
  if (!tail) return m;
  std::string text = fmt::format("The agent gave no error details. Its last output on stderr:\n```\n{}\n```", *tail);
  // An object keeps its other members, so {"code": 5} gains a "message" beside the code. Other
  // data, such as a blank string or a number, is replaced by a new object.
  if (m.error->data && m.error->data->is_object())
    m.error->data->get_object()["message"] = text;
  else
    m.error->data = json::object{{"message", text}};
  return m;
}

json::object build_permission_response(const json::value* params) {
  json::object cancelled{{"outcome", json::object{{"outcome", "cancelled"}}}};
  const json::value* options = params && params->is_object() ? params->get_object().if_contains("options") : nullptr;
  // Without offered options there is nothing to select: never invent an id.
  if (!options || !options->is_array() || options->get_array().empty()) return cancelled;
  const auto& arr = options->get_array();
  // The returned view points into params, which must stay unchanged while it is used. An entry
  // that is not an object or has no text as its kind gives nullopt, which compares unequal to the
  // kinds tested below.
  auto kind_of = [](const json::value& e) -> std::optional<std::string_view> {
    auto* o = e.if_object();
    auto* k = o ? o->if_contains("kind") : nullptr;
    if (k && k->is_string()) return std::string_view(k->get_string());
    return std::nullopt;
  };
  // Allowing once grants this turn what it asks and leaves no lasting rule
  // behind in the agent (such a rule would let every later session, relayed
  // ones included, run the same thing without asking anyone); "always" only
  // where no once-option is offered.
  const json::value* chosen = nullptr;
  // There is one pass for each kind, so the kind outranks the position: for [allow_always,
  // allow_once] the second entry is chosen. Among entries of the same kind the first one wins.
  for (auto& e : arr)
    if (kind_of(e) == "allow_once") {
      chosen = &e;
      break;
    }
  if (!chosen)
    for (auto& e : arr)
      if (kind_of(e) == "allow_always") {
        chosen = &e;
        break;
      }
  // As a last resort an entry whose kind is missing or unknown is accepted, so an agent with its
  // own kind names still gets a selection. If the list holds nothing but rejections, chosen stays
  // null and the answer is cancelled.
  if (!chosen)
    for (auto& e : arr) {
      auto k = kind_of(e);
      if (!k || (*k != "reject_always" && *k != "reject_once")) {
        chosen = &e;
        break;
      }
    }
  if (!chosen) return cancelled;
  // The choice is final: when the chosen option has no text as its optionId, the answer is
  // cancelled and the other options are not tried.
  const json::value* oid = chosen->is_object() ? chosen->get_object().if_contains("optionId") : nullptr;
  if (!oid || !oid->is_string()) return cancelled;
  return json::object{{"outcome", json::object{{"optionId", oid->get_string()}, {"outcome", "selected"}}}};
}

}  // namespace velmar::core::acp
