/*
 * Routes an MCP request to one attached tunnel. call() has choose() turn the session and optional
 * server id into a single handle, then awaits that handle's answer. Both steps report failure as
 * OrError values, which call() rethrows as base::Error. The name lookups go straight to the shared
 * directory.
 */
#include "src/acp_tunnel.hpp"

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "core/src/acp/redact.hpp"

namespace velmar::app {

using gateway::lib::OrError;
using gateway::lib::TunnelHandlePtr;

namespace {

OrError<TunnelHandlePtr> choose(const gateway::lib::TunnelDirectory& dir, const std::string& channel,
                                const std::optional<std::string>& server_id) {
  TunnelHandlePtr chosen;
  // An empty id counts as no id, so "" takes the same path as nullopt instead of being looked up.
  if (server_id && !server_id->empty()) {
    chosen = dir.find(channel, *server_id);
  } else {
    // Two entries are enough to decide: none leaves `chosen` null, one is used, two make the
    // request ambiguous.
    auto found = dir.first_two(channel);
    if (found.size() > 1)
      return OrError<TunnelHandlePtr>::failure(
          fmt::format("multiple MCP servers attached to session {}; a server_id is required to disambiguate",
                      core::acp::redact_session_ids(channel)));
    if (!found.empty()) chosen = std::move(found.front());
  }
  // Reached from both branches, so an unknown server id and a session without tunnels give the
  // same text.
  if (!chosen)
    return OrError<TunnelHandlePtr>::failure(
        fmt::format("no browser attached to session {}", core::acp::redact_session_ids(channel)));
  return OrError<TunnelHandlePtr>::ok(std::move(chosen));
}

}  // namespace

RootAcpTunnel::RootAcpTunnel(std::shared_ptr<const gateway::lib::TunnelDirectory> directory,
                             std::uint64_t timeout_secs)
    : directory_(std::move(directory)), timeout_secs_(timeout_secs) {}

boost::asio::awaitable<boost::json::value> RootAcpTunnel::call(std::string session_id,
                                                               std::optional<std::string> server_id,
                                                               std::string method, boost::json::value params) {
  // The directory's lock is taken and released inside choose(): the request
  // below runs on the copied handle alone.
  auto chosen = choose(*directory_, session_id, server_id);
  if (!chosen) throw base::Error(chosen.error());
  // Held in the coroutine frame, so the handle lasts across the suspension below.
  const TunnelHandlePtr handle = std::move(chosen).value();
  std::optional<boost::json::value> sent;
  // Only JSON null becomes an absent value; an empty object {} is still sent.
  if (!params.is_null()) sent = std::move(params);
  auto answer = co_await handle->mcp_message(std::move(method), std::move(sent), timeout_secs_);
  if (!answer) throw base::Error(answer.error());
  co_return std::move(answer).value();
}

std::optional<std::string> RootAcpTunnel::resolve_by_name(const std::string& session_id, const std::string& name) {
  return directory_->resolve_by_name(session_id, name);
}

std::vector<std::string> RootAcpTunnel::attached_server_names(const std::string& session_id) {
  return directory_->attached_server_names(session_id);
}

}  // namespace velmar::app
