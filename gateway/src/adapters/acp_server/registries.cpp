#include "gateway/src/adapters/acp_server/registries.hpp"

#include <algorithm>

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
  std::lock_guard lock(mutex);
  std::size_t removed = 0;
  for (const auto& channel : channels) {
    const auto it = sinks.find(channel);
    if (it == sinks.end() || it->second.connection_id != connection_id || !it->second.idle()) continue;
    sinks.erase(it);
    ++removed;
  }
  return removed;
}

std::shared_ptr<ReplyRegistry> new_reply_registry() { return std::make_shared<ReplyRegistry>(); }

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

std::shared_ptr<TunnelRegistry> new_tunnel_registry() { return std::make_shared<TunnelRegistry>(); }

}  // namespace velmar::gateway::adapters::acp_server
