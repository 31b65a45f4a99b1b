#include "gateway/src/adapters/acp_server/declarations.hpp"

#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace velmar::gateway::adapters::acp_server {

namespace {

const json::array* servers_of(const std::optional<json::value>& params) {
  if (!params) return nullptr;
  const auto* obj = params->if_object();
  if (!obj) return nullptr;
  const auto* servers = obj->if_contains("mcpServers");
  return servers ? servers->if_array() : nullptr;
}

bool type_is(const json::object& o, std::string_view type) {
  const auto* t = o.if_contains("type");
  return t && t->is_string() && t->get_string() == type;
}

}  // namespace

std::vector<AcpMcpServer> parse_acp_mcp_servers(const std::optional<json::value>& params) {
  std::vector<AcpMcpServer> out;
  const auto* servers = servers_of(params);
  if (!servers) return out;
  for (const auto& s : *servers) {
    const auto* o = s.if_object();
    if (!o || !type_is(*o, "acp")) continue;
    const auto* id = o->if_contains("id");
    const auto* name = o->if_contains("name");
    if (!id || !id->is_string() || !name || !name->is_string()) continue;
    out.push_back(AcpMcpServer{std::string(id->get_string()), std::string(name->get_string())});
  }
  return out;
}

std::variant<std::vector<AcpMcpServer>, std::string> accept_acp_servers(std::vector<AcpMcpServer> servers) {
  std::vector<AcpMcpServer> kept;
  std::unordered_set<std::string> ids;
  for (auto& s : servers) {
    if (ids.insert(s.id).second) kept.push_back(std::move(s));
  }
  if (kept.size() > kMaxAcpServers) {
    return "Too many type:acp servers declared (" + std::to_string(kept.size()) + ", max " +
           std::to_string(kMaxAcpServers) + ")";
  }
  return kept;
}

std::vector<json::value> http_mcp_servers_of(const json::array& servers) {
  std::vector<json::value> out;
  for (const auto& s : servers) {
    if (out.size() == kMaxHttpServers) break;
    const auto* o = s.if_object();
    if (o && type_is(*o, "http")) out.push_back(s);
  }
  return out;
}

std::vector<json::value> parse_http_mcp_servers(const std::optional<json::value>& params) {
  const auto* servers = servers_of(params);
  return servers ? http_mcp_servers_of(*servers) : std::vector<json::value>{};
}

}  // namespace velmar::gateway::adapters::acp_server
