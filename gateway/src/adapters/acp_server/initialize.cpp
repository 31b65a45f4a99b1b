/*
 * Answers the ACP handshake in two stages. handle_initialize checks the client's parameters and
 * builds a result from constants, two environment variables and one boolean; add_connection_flags
 * then edits that same response in place with what the running gateway offers, so it has to run
 * before the response is serialized. wants_session_snapshots reads the raw parameters on its own.
 * Nothing here keeps state between calls.
 */
#include "gateway/src/adapters/acp_server/initialize.hpp"

#include "base/text/env.hpp"
#include "core/src/acp/protocol.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace {

// A variable set to an empty text counts as unset, so its key is left out of _meta instead of
// being sent empty.
std::optional<std::string> counted_env(std::string_view name) {
  auto v = base::text::env_var(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

acp_schema::JsonRpcResponse handle_initialize(acp_schema::RequestId id, const std::optional<json::value>& params,
                                              bool mcp_servers_enabled) {
  const json::value copy = params ? *params : json::value(nullptr);
  acp_schema::InitializeRequest request;
  try {
    request = acp_schema::read_initialize_request(copy);
  } catch (const acp_schema::RecordError& e) {
    return acp_schema::JsonRpcResponse::error(std::move(id), -32602, "Invalid initialize params: " + e.message());
  }
  // Only 0 is refused. A client that asks for 2 is still answered with protocolVersion 1 and has
  // to decide itself whether to go on.
  if (request.protocol_version == 0) {
    return acp_schema::JsonRpcResponse::error(std::move(id), -32602,
                                              "Unsupported protocolVersion 0; this agent supports 1");
  }
  json::object meta{{"velmar-ext/permissionRelay", true}};
  if (auto sha = counted_env("VELMAR_BUILD_SHA")) meta["velmar-ext/buildSha"] = *sha;
  if (auto version = counted_env("VELMAR_ADAPTER_VERSION")) meta["velmar-ext/adapterVersion"] = *version;
  json::object capabilities{
      {"loadSession", false},
      {"_meta", std::move(meta)},
      {"mcpCapabilities", json::object{{"http", mcp_servers_enabled}, {"sse", false}, {"_meta", {{"velmar-ext/acp", true}}}}},
      {"sessionCapabilities", json::object{{"resume", json::object{}}}},
      {"promptCapabilities", json::object{{"image", false}, {"audio", false}, {"embeddedContext", false}}},
  };
  json::object result{
      {"protocolVersion", 1},
      {"agentCapabilities", std::move(capabilities)},
      {"agentInfo", json::object{{"name", "velmar"}, {"title", "Velmar"}, {"version", "0.5.4"}}},
      {"authMethods", json::array{}},
  };
  return acp_schema::JsonRpcResponse::success(std::move(id), std::move(result));
}

void add_connection_flags(acp_schema::JsonRpcResponse& response, const InitializeFlags& flags) {
  if (!response.result || response.failure) return;
  if (!response.result->is_object()) return;
  auto& result = response.result->get_object();
  // operator[] inserts a null for a missing key, so this one test covers both an absent member and
  // one of the wrong type.
  if (!result["agentCapabilities"].is_object()) result["agentCapabilities"] = json::object{};
  auto& caps = result["agentCapabilities"].get_object();
  if (!caps["_meta"].is_object()) caps["_meta"] = json::object{};
  auto& meta = caps["_meta"].get_object();
  // Written as true or false, while the flags below appear only when on: for those a missing key
  // means off.
  meta["velmar-ext/runtimeTerminal"] = flags.runtime_terminal;
  if (flags.session_config) meta["velmar-ext/sessionConfig"] = true;
  if (flags.credential_refresh) meta["velmar-ext/credentialRefresh"] = true;
  if (flags.session_authority) meta["velmar-ext/sessionAuthority"] = 2;
  if (!flags.runtime_jobs.empty()) {
    json::array jobs;
    for (const auto& name : flags.runtime_jobs) jobs.emplace_back(name);
    meta["velmar-ext/runtimeJobs"] = std::move(jobs);
  }
}

bool wants_session_snapshots(const std::optional<json::value>& params) {
  if (!params) return false;
  // ~1 is the JSON Pointer escape for a slash, so the last step is the single key
  // "velmar-ext/sessionSnapshots".
  const auto* v = core::acp::find_pointer(*params, "/clientCapabilities/_meta/velmar-ext~1sessionSnapshots");
  return v && v->is_bool() && v->get_bool();
}

}  // namespace velmar::gateway::adapters::acp_server
