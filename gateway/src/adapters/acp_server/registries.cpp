#include "gateway/src/adapters/acp_server/registries.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"

namespace velmar::gateway::adapters::acp_server {

std::optional<acp_schema::StopReason> parse_stop_reason(std::string_view text) noexcept {
  using acp_schema::StopReason;
  for (const auto r : {StopReason::EndTurn, StopReason::MaxTokens, StopReason::MaxTurnRequests, StopReason::Refusal,
                       StopReason::Cancelled}) {
    if (acp_schema::stop_reason_text(r) == text) return r;
  }
  return std::nullopt;
}

std::pair<ChunkSender, std::shared_ptr<base::async::UnboundedQueue<ReplyChunk>>> chunk_channel() {
  auto queue = std::make_shared<base::async::UnboundedQueue<ReplyChunk>>();
  ChunkSender sender;
  sender.inner_ = std::make_shared<ChunkSender::Inner>(queue);
  return {std::move(sender), std::move(queue)};
}

bool ReplyRegistry::has_sink(std::string_view channel) {
  std::lock_guard lock(mutex);
  return sinks.contains(std::string(channel));
}

std::size_t ReplyRegistry::remove_idle_sinks_of(const std::vector<std::string>& channels,
                                                std::string_view connection_id) {
  std::vector<ReplySink> dropped;  // released after the lock
  std::lock_guard lock(mutex);
  std::size_t removed = 0;
  for (const auto& channel : channels) {
    if (const auto w = waiting.find(channel); w != waiting.end() && w->second.connection_id == connection_id) {
      dropped.push_back(std::move(w->second));
      waiting.erase(w);
    }
    const auto it = sinks.find(channel);
    if (it == sinks.end() || it->second.connection_id != connection_id) continue;
    if (it->second.idle()) {
      dropped.push_back(std::move(it->second));
      sinks.erase(it);
      ++removed;
    }
    // This connection's client is gone for good: a resume waiting for the
    // channel takes the sink (and a running turn's output) over.
    take_waiting_resume(*this, channel);
  }
  return removed;
}

std::shared_ptr<ReplyRegistry> new_reply_registry() { return std::make_shared<ReplyRegistry>(); }

void take_over_reply_sink(ReplySink& held, ReplySink next) {
  if (held.idle()) {
    held = std::move(next);
    return;
  }
  held.session_id = std::move(next.session_id);
  held.connection_id = std::move(next.connection_id);
  held.outgoing = std::move(next.outgoing);
  held.connection_generation = next.connection_generation;
  held.client = std::move(next.client);
}

void take_waiting_resume(ReplyRegistry& registry, const std::string& channel) {
  const auto w = registry.waiting.find(channel);
  if (w == registry.waiting.end()) return;
  ReplySink next = std::move(w->second);
  registry.waiting.erase(w);
  if (!next.outgoing || next.outgoing->is_closed()) return;  // that client has gone as well
  const auto it = registry.sinks.find(channel);
  if (it == registry.sinks.end()) {
    registry.sinks.emplace(channel, std::move(next));
    return;
  }
  take_over_reply_sink(it->second, std::move(next));
}

std::size_t TunnelRegistry::remove_tunnels_of(const std::vector<std::string>& channels,
                                              std::string_view acp_connection_id) {
  std::lock_guard lock(mutex);
  std::size_t removed = 0;
  for (auto it = tunnels.begin(); it != tunnels.end();) {
    const bool mine = it->second.acp_connection_id == acp_connection_id &&
                      std::find(channels.begin(), channels.end(), it->first.first) != channels.end();
    if (mine) {
      it = tunnels.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

lib::TunnelHandlePtr TunnelRegistry::find(std::string_view channel_id, std::string_view server_id) const {
  std::lock_guard lock(mutex);
  const auto it = tunnels.find({std::string(channel_id), std::string(server_id)});
  if (it == tunnels.end()) return nullptr;
  return std::make_shared<const TunnelHandle>(it->second);
}

std::vector<lib::TunnelHandlePtr> TunnelRegistry::first_two(std::string_view channel_id) const {
  std::vector<lib::TunnelHandlePtr> found;
  std::lock_guard lock(mutex);
  for (auto it = tunnels.lower_bound({std::string(channel_id), std::string()});
       it != tunnels.end() && it->first.first == channel_id && found.size() < 2; ++it) {
    found.push_back(std::make_shared<const TunnelHandle>(it->second));
  }
  return found;
}

std::optional<std::string> TunnelRegistry::resolve_by_name(std::string_view channel_id, std::string_view name) const {
  std::optional<std::string> newest_id;
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex);
    const TunnelHandle* newest = nullptr;
    for (const auto& [key, handle] : tunnels) {
      if (key.first != channel_id || handle.server_name != name) continue;
      ++count;
      if (!newest || handle.newer_than(*newest)) {
        newest = &handle;
        newest_id = key.second;
      }
    }
  }
  if (count > 1) {
    VLOG_WARN(kLogTarget,
              "ACP: more than one tunnel is registered under one declared name \xE2\x80\x94 registry uniqueness was "
              "broken upstream; routing to the newest attach",
              base::log::kv("channel", redact_id(channel_id)), base::log::kv("server_name", name),
              base::log::kv("count", count));
  }
  return newest_id;
}

std::vector<std::string> TunnelRegistry::attached_server_names(std::string_view channel_id) const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex);
    for (const auto& [key, handle] : tunnels) {
      if (key.first == channel_id) names.push_back(handle.server_name);
    }
  }
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::shared_ptr<TunnelRegistry> new_tunnel_registry() { return std::make_shared<TunnelRegistry>(); }

}  // namespace velmar::gateway::adapters::acp_server
