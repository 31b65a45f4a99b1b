#include "mcp/src/mcp/meta_tool.hpp"

#include <chrono>
#include <set>
#include <utility>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "mcp/src/mcp/log_detail.hpp"
#include "mcp/src/protocol/errors.hpp"
#include "mcp/src/schema/validator.hpp"

namespace velmar::mcp::mcp {

namespace asio = boost::asio;
namespace bj = boost::json;
using base::log::kv;
using protocol::RequestError;

namespace {

constexpr const char* kNotListEnding =
    "the tool list does not end (over 100 pages or 10000 tools, or a repeated cursor)";

// The audit trail of one call: the entry event when made, the exit event
// when a call ends after it.
struct CallAudit {
  std::string server;
  std::string tool;
  std::string digest;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  void entry() const {
    VLOG_INFO(detail::kAuditTarget, "mcp call_tool entry", kv("server", server), kv("tool", tool),
              kv("args_sha256", digest));
  }
  void exit(std::string_view outcome, bool is_error) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    VLOG_INFO(detail::kAuditTarget, "mcp call_tool exit", kv("server", server), kv("tool", tool),
              kv("args_sha256", digest), kv("duration_ms", ms.count()), kv("outcome", outcome),
              kv("is_error", is_error ? "true" : "false"));
  }
};

bool is_challenge(const RequestError& e) {
  return e.kind() == RequestError::Kind::AuthorizationRequired || e.kind() == RequestError::Kind::InsufficientScope;
}

bool counts_against_server(RequestError::Kind kind) {
  switch (kind) {
    case RequestError::Kind::Transport:
    case RequestError::Kind::Closed:
    case RequestError::Kind::UnexpectedResponse:
    case RequestError::Kind::Cancelled:
    case RequestError::Kind::Timeout:
      return true;
    default:
      return false;
  }
}

// The failure rules of a request that failed: what happens to the server,
// and the error the caller gets under `context`. `audit` is set for a call.
asio::awaitable<base::Error> request_failed(const McpRuntimeManager& runtime, const std::string& server,
                                            const RequestError& error, std::string context, const CallAudit* audit,
                                            std::chrono::seconds timeout) {
  if (error.kind() == RequestError::Kind::Timeout) {
    if (audit != nullptr)
      VLOG_INFO(detail::kCancelTarget, "mcp tools/call timed out; sent notifications/cancelled", kv("server", server),
                kv("tool", audit->tool), kv("timeout_secs", timeout.count()));
    else
      VLOG_INFO(detail::kCancelTarget, "mcp tools/list timed out; sent notifications/cancelled", kv("server", server),
                kv("timeout_secs", timeout.count()));
  }
  if (auto scope = auth_challenge_scope(error)) {
    co_await runtime.mark_needs_auth(server);
    if (audit != nullptr) audit->exit("auth_required", true);
    co_return needs_reauth_error(server, *scope).context(std::move(context));
  }
  if (counts_against_server(error.kind())) {
    runtime.breaker().record_failure(server);
    if (audit != nullptr) {
      try {
        co_await runtime.disconnect(server);
      } catch (const base::Error&) {
        // The next use connects afresh either way.
      }
      audit->exit("err", true);
    }
  } else {
    // A JSON-RPC error answer: the server is alive.
    runtime.breaker().record_success(server);
    if (audit != nullptr) audit->exit("err", true);
  }
  co_return error.context(std::move(context));
}

asio::awaitable<void> connect_for(const McpRuntimeManager& runtime, const std::string& server) {
  std::optional<base::Error> failed;
  try {
    co_await runtime.connect(server);
  } catch (const base::Error& e) {
    failed = e.context(fmt::format("connect mcp server {}", base::text::quoted(server)));
  }
  if (failed) throw *failed;
}

// A page of tools/list: its tools and next cursor, or none when the answer is
// not a list of tools.
struct ToolPage {
  std::vector<bj::object> tools;
  std::optional<std::string> next;
};
std::optional<ToolPage> read_tool_page(bj::value& answer) {
  auto* o = answer.if_object();
  if (o == nullptr) return std::nullopt;
  auto* tools = o->if_contains("tools");
  if (tools == nullptr || !tools->is_array()) return std::nullopt;
  ToolPage page;
  for (auto& t : tools->get_array()) {
    if (!t.is_object() || !t.get_object().contains("name") || !t.get_object().at("name").is_string())
      return std::nullopt;
    page.tools.push_back(std::move(t.get_object()));
  }
  if (const auto* c = o->if_contains("nextCursor")) {
    if (c->is_string()) page.next = std::string(c->get_string());
    else if (!c->is_null()) return std::nullopt;
  }
  return page;
}

std::string_view task_support_of(const bj::object& tool) {
  const auto* ex = tool.if_contains("execution");
  if (ex == nullptr || !ex->is_object()) return "forbidden";
  const auto* ts = ex->get_object().if_contains("taskSupport");
  if (ts == nullptr || !ts->is_string()) return "forbidden";
  const auto& s = ts->get_string();
  if (s == "optional") return "optional";
  if (s == "required") return "required";
  return "forbidden";
}

const bj::object* find_tool(const ToolList& list, std::string_view name) {
  for (const auto& t : *list)
    if (const auto* n = t.if_contains("name"); n != nullptr && n->is_string() && n->get_string() == name) return &t;
  return nullptr;
}

// Every page of the server's tools/list, joined.
asio::awaitable<std::vector<bj::object>> list_all_pages(const McpRuntimeManager& runtime, const std::string& server,
                                                        protocol::ClientSession& peer, std::chrono::seconds timeout) {
  const std::string context = fmt::format("list_tools on {}", base::text::quoted(server));
  std::vector<bj::object> all;
  std::set<std::string, std::less<>> cursors;
  std::optional<std::string> cursor;
  for (int page_no = 0;; ++page_no) {
    if (page_no == kMaxToolPages) {
      runtime.breaker().record_failure(server);
      throw base::Error(fmt::format("{}: {}", context, kNotListEnding));
    }
    bj::object params;
    if (cursor) params["cursor"] = *cursor;
    std::optional<RequestError> failed;
    bj::value answer;
    try {
      answer = co_await peer.request("tools/list", std::move(params), timeout);
    } catch (const RequestError& e) {
      failed = e;
    }
    if (failed) {
      // Not `throw co_await`: g++ 12 frees the thrown temporary twice.
      auto error = co_await request_failed(runtime, server, *failed, context, nullptr, timeout);
      throw error;
    }
    auto page = read_tool_page(answer);
    if (!page) {
      runtime.breaker().record_failure(server);
      throw base::Error(fmt::format("{}: unexpected response", context));
    }
    runtime.breaker().record_success(server);
    for (auto& t : page->tools) all.push_back(std::move(t));
    if (!page->next) co_return all;
    if (all.size() > kMaxToolsPerServer || !cursors.insert(*page->next).second) {
      runtime.breaker().record_failure(server);
      throw base::Error(fmt::format("{}: {}", context, kNotListEnding));
    }
    cursor = std::move(page->next);
  }
}

}  // namespace

void validate_args(const bj::object& input_schema, const bj::object& arguments) {
  if (input_schema.empty()) return;
  std::optional<schema::Validator> validator;
  try {
    validator.emplace(schema::Validator::compile(input_schema));
  } catch (const schema::SchemaError& e) {
    throw base::Error(fmt::format("tool inputSchema declares a JSON Schema dialect velmar-agent cannot validate ({}); "
                                  "the dialect is unsupported, so the call is refused (MCP rows 19-20)",
                                  e.message()));
  }
  const auto failures = validator->validate(arguments);
  if (failures.empty()) return;
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += "; ";
    joined += f.pointer.empty() ? f.message : f.pointer + ": " + f.message;
  }
  throw base::Error("arguments do not satisfy the tool's inputSchema: " + joined);
}

std::string args_sha256(const bj::value& arguments) {
  return base::crypto::sha256_hex(base::json::to_sorted_json(arguments));
}

void ensure_tools_capability(const protocol::ClientSession& peer, std::string_view server) {
  const auto& init = peer.initialize_result();
  if (init.empty()) throw base::Error(fmt::format("mcp server {} returned no initialize result", base::text::quoted(server)));
  const auto* caps = init.if_contains("capabilities");
  if (caps == nullptr || !caps->is_object() || !caps->get_object().contains("tools"))
    throw base::Error(fmt::format("mcp server {} does not advertise tools capability", base::text::quoted(server)));
}

std::optional<std::optional<std::string>> auth_challenge_scope(const std::exception& error) {
  const auto* e = dynamic_cast<const RequestError*>(&error);
  if (e == nullptr || !is_challenge(*e)) return std::nullopt;
  if (e->kind() == RequestError::Kind::AuthorizationRequired) return std::optional<std::string>{};
  return e->scope();
}

base::Error needs_reauth_error(std::string_view server, const std::optional<std::string>& scope) {
  if (scope && !scope->empty())
    return base::Error(fmt::format(
        "mcp server {} rejected the request \u2014 insufficient scope (server requires {}); re-authenticate with "
        "`mcp login {} --scope {}`",
        base::text::quoted(server), base::text::quoted(*scope), server, *scope));
  return base::Error(fmt::format("mcp server {} rejected the request (HTTP 401) \u2014 (re)authenticate with `mcp login {}`",
                                 base::text::quoted(server), server));
}

asio::awaitable<ToolList> fetch_tools(const McpRuntimeManager& runtime, std::string server) {
  if (auto cached = runtime.cached_tools(server)) co_return *cached;
  co_await connect_for(runtime, server);
  auto guard = co_await runtime.begin_call(server);
  auto peer = co_await runtime.arc_peer(server);
  base::with_context(fmt::format("list_tools on {}", base::text::quoted(server)), [&] { ensure_tools_capability(*peer, server); });
  const auto timeout = co_await runtime.request_timeout(server);
  auto tools = co_await list_all_pages(runtime, server, *peer, timeout);
  if (auto filter = co_await runtime.tool_filter(server)) {
    std::erase_if(tools, [&](const bj::object& t) { return !filter->allows(t.at("name").get_string()); });
  }
  runtime.store_tools(server, tools);
  co_return std::make_shared<const std::vector<bj::object>>(std::move(tools));
}

asio::awaitable<CallOutcome> call_tool(const McpRuntimeManager& runtime, std::string server, std::string tool,
                                       bj::value arguments) {
  if (auto filter = co_await runtime.tool_filter(server); filter && !filter->allows(tool))
    throw base::Error(fmt::format("tool {} on mcp server {} is blocked by the configured tool_filter", base::text::quoted(tool),
                                  base::text::quoted(server)));
  if (arguments.is_null()) arguments = bj::object{};
  if (!arguments.is_object())
    throw base::Error(fmt::format(
        "mcp call arguments must be a JSON object (or null/omitted for no-arg tools), got {}", bj::serialize(arguments)));

  const std::string context = fmt::format("call_tool {} on {}", base::text::quoted(tool), base::text::quoted(server));
  const CallAudit audit{server, tool, args_sha256(arguments)};
  audit.entry();
  co_await connect_for(runtime, server);
  auto guard = co_await runtime.begin_call(server);
  auto peer = co_await runtime.arc_peer(server);
  base::with_context(context, [&] { ensure_tools_capability(*peer, server); });
  const auto tools = co_await fetch_tools(runtime, server);
  if (const auto* found = find_tool(tools, tool)) {
    if (task_support_of(*found) == "required") {
      audit.exit("refused", true);
      throw base::Error(fmt::format("tool {} on {} declares taskSupport=\"required\"; velmar-agent does not implement "
                                    "the MCP tasks augmentation flow, so this tool cannot be invoked",
                                    base::text::quoted(tool), base::text::quoted(server)));
    }
    std::optional<base::Error> refused;
    try {
      const auto* schema = found->if_contains("inputSchema");
      validate_args(schema != nullptr && schema->is_object() ? schema->get_object() : bj::object{},
                    arguments.get_object());
    } catch (const base::Error& e) {
      refused = e.context(context);
    }
    if (refused) {
      audit.exit("refused", true);
      throw *refused;
    }
  }

  const auto timeout = co_await runtime.request_timeout(server);
  bj::object params{{"name", tool}, {"arguments", std::move(arguments)}};
  std::optional<RequestError> failed;
  bj::value answer;
  try {
    answer = co_await peer->request("tools/call", std::move(params), timeout);
  } catch (const RequestError& e) {
    failed = e;
  }
  if (failed) {
    auto error = co_await request_failed(runtime, server, *failed, context, &audit, timeout);
    throw error;
  }

  const auto* result = answer.if_object();
  const auto* content = result != nullptr ? result->if_contains("content") : nullptr;
  if (content == nullptr || !content->is_array()) {
    runtime.breaker().record_failure(server);
    audit.exit("err", true);
    throw base::Error(fmt::format("{}: unexpected non-CallToolResult response", context));
  }
  runtime.breaker().record_success(server);
  std::optional<bool> is_error;
  if (const auto* f = result->if_contains("isError"); f != nullptr && f->is_bool()) is_error = f->get_bool();
  audit.exit("ok", is_error.value_or(false));
  co_return CallOutcome{std::move(answer), is_error};
}

bj::object tool_summary(const bj::object& tool) {
  bj::object out;
  out["name"] = tool.at("name");
  for (const char* key : {"title", "description"})
    if (const auto* v = tool.if_contains(key); v != nullptr && v->is_string()) out[key] = *v;
  if (const auto* a = tool.if_contains("annotations"); a != nullptr && a->is_object()) {
    bj::object notes;
    static constexpr std::pair<const char*, const char*> kHints[] = {{"destructiveHint", "destructive_hint"},
                                                                     {"idempotentHint", "idempotent_hint"},
                                                                     {"openWorldHint", "open_world_hint"},
                                                                     {"readOnlyHint", "read_only_hint"}};
    for (const auto& [from, to] : kHints)
      if (const auto* v = a->get_object().if_contains(from); v != nullptr && v->is_bool()) notes[to] = *v;
    if (const auto* t = a->get_object().if_contains("title"); t != nullptr && t->is_string()) notes["title"] = *t;
    if (!notes.empty()) out["annotations"] = std::move(notes);
  }
  const auto support = task_support_of(tool);
  out["task_support"] = support;
  if (support == "required") {
    out["available"] = false;
    out["unavailable_reason"] = "requires task augmentation (not implemented)";
  }
  return out;
}

const std::string_view kMetaToolHelp =
    "The `mcp` tool lets you talk to configured MCP servers.\n"
    "\n"
    "Actions:\n"
    "  help                         show this message\n"
    "  list_servers                 list configured servers and status\n"
    "  list_tools(server)           list tools exposed by a server\n"
    "  describe_tool(server, tool)  show input_schema for one tool\n"
    "  call(server, tool, args)     invoke a tool\n"
    "  status(server?)              per-server health + last error\n"
    "\n"
    "Connections are lazy: the first action that needs a server spawns its child process and runs the handshake. "
    "Idle servers are evicted after the configured TTL.";

namespace {

bj::object server_row(const StatusRow& row, bool with_error) {
  bj::object o{{"name", row.name}, {"status", row.status.text()}, {"transport", row.transport}};
  if (with_error) {
    if (row.status.kind == ServerStatus::Kind::Failed) o["last_error"] = row.status.error;
    else o["last_error"] = nullptr;
  }
  return o;
}

asio::awaitable<bj::value> describe_tool(const McpRuntimeManager& runtime, const action::DescribeTool& a) {
  const auto tools = co_await fetch_tools(runtime, a.server);
  const auto* tool = find_tool(tools, a.tool);
  if (tool == nullptr)
    throw base::Error(fmt::format("no tool {} on mcp server {}", base::text::quoted(a.tool), base::text::quoted(a.server)));
  bj::object out = tool_summary(*tool);
  const auto* input = tool->if_contains("inputSchema");
  out["input_schema"] = input != nullptr ? *input : bj::value(bj::object{});
  if (const auto* o = tool->if_contains("outputSchema"); o != nullptr && !o->is_null()) out["output_schema"] = *o;
  if (const auto* i = tool->if_contains("icons"); i != nullptr && !i->is_null()) out["icons"] = *i;
  co_return out;
}

}  // namespace

asio::awaitable<DispatchAnswer> dispatch(const McpRuntimeManager& runtime, Action action) {
  if (std::holds_alternative<action::Help>(action)) co_return DispatchAnswer{bj::string(kMetaToolHelp), std::nullopt};
  if (std::holds_alternative<action::ListServers>(action) || std::holds_alternative<action::Status>(action)) {
    const auto* status = std::get_if<action::Status>(&action);
    bj::array rows;
    const auto snapshot = co_await runtime.snapshot();
    for (const auto& row : snapshot)
      if (status == nullptr || !status->server || row.name == *status->server)
        rows.push_back(server_row(row, status != nullptr));
    co_return DispatchAnswer{std::move(rows), std::nullopt};
  }
  if (auto* list = std::get_if<action::ListTools>(&action)) {
    bj::array out;
    const auto tools = co_await fetch_tools(runtime, list->server);
    for (const auto& t : *tools) out.push_back(tool_summary(t));
    co_return DispatchAnswer{std::move(out), std::nullopt};
  }
  if (auto* describe = std::get_if<action::DescribeTool>(&action)) {
    // Awaited apart: g++ 12 mishandles an await inside a braced initializer.
    auto described = co_await describe_tool(runtime, *describe);
    co_return DispatchAnswer{std::move(described), std::nullopt};
  }
  auto& call = std::get<action::Call>(action);
  auto outcome = co_await call_tool(runtime, std::move(call.server), std::move(call.tool), std::move(call.args));
  co_return DispatchAnswer{std::move(outcome.value), outcome.is_error};
}

}  // namespace velmar::mcp::mcp
