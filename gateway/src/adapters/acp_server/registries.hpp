// The records the "/acp" connections share with the gateway core and the
// later methods: the session record, the process-wide reply-sink registry
// (one sink per attached session, by channel id) and tunnel registry (one
// handle per live MCP-over-ACP tunnel), and the process-wide counters.
//
// The registries are guarded by a std::mutex each, held for one operation
// or one scan only, never across a co_await.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/async/unbounded_queue.hpp"
#include "base/async/watch.hpp"
#include "gateway/src/adapters/acp_schema/records.hpp"
#include "gateway/src/adapters/acp_server/outbound.hpp"
#include "gateway/src/lib/acp_registries.hpp"

namespace velmar::gateway::adapters::acp_server {

// Open "/acp" connections (read by the status page).
inline std::atomic<std::uint64_t> ACP_ACTIVE_CONNECTIONS{0};
// Connection and tunnel generations: one counter, every value unique and
// rising in the order connections and establishments began.
inline std::atomic<std::uint64_t> TUNNEL_GENERATION{0};

// ---- reply sinks ----

struct ReplyText {
  std::string text;  // the whole reply so far
};
struct ReplyUpdate {
  json::value update;
};
struct ReplyError {
  std::string message;
  std::optional<json::value> data;
};
struct ReplyDone {
  std::optional<acp_schema::StopReason> stop_reason;  // none: "end_turn"
};
// One item of a turn's chunk channel: Text, Update, Error or Done.
using ReplyChunk = std::variant<ReplyText, ReplyUpdate, ReplyError, ReplyDone>;

// "end_turn", "max_tokens", … exactly; anything else is none.
std::optional<acp_schema::StopReason> parse_stop_reason(std::string_view text) noexcept;

// The sending half of a turn's chunk channel. Copies are counted: when the
// last one is dropped the channel closes, and the turn sees its end.
class ChunkSender {
 public:
  ChunkSender() = default;
  bool send(ReplyChunk chunk) const { return inner_ && inner_->queue->send(std::move(chunk)); }
  explicit operator bool() const noexcept { return inner_ != nullptr; }

 private:
  struct Inner {
    explicit Inner(std::shared_ptr<base::async::UnboundedQueue<ReplyChunk>> q) : queue(std::move(q)) {}
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
    ~Inner() { queue->close(); }
    std::shared_ptr<base::async::UnboundedQueue<ReplyChunk>> queue;
  };
  friend std::pair<ChunkSender, std::shared_ptr<base::async::UnboundedQueue<ReplyChunk>>> chunk_channel();
  std::shared_ptr<Inner> inner_;
};

// A new chunk channel: its sender and the queue the turn drains.
std::pair<ChunkSender, std::shared_ptr<base::async::UnboundedQueue<ReplyChunk>>> chunk_channel();

struct ReplySink {
  std::string session_id;
  std::string connection_id;
  std::optional<std::string> active_turn;  // with `chunks`: present exactly while a turn runs
  std::shared_ptr<OutboundQueue> outgoing;
  std::optional<ChunkSender> chunks;
  std::uint64_t connection_generation = 0;
  std::optional<ClientRequestHandle> client;  // present when the session asked for permission relay
  bool idle() const noexcept { return !active_turn; }
};

// Also the gateway core's view of the sinks (lib::ReplySinks).
struct ReplyRegistry final : lib::ReplySinks {
  mutable std::mutex mutex;
  std::unordered_map<std::string, ReplySink> sinks;  // by channel id
  // A resume from another connection, refused while a turn runs for a client
  // not yet seen gone: it takes the sink once that connection ends or the
  // turn does, so the session is not lost to a close the broker has not read.
  std::unordered_map<std::string, ReplySink> waiting;  // by channel id
  // Permission relays in flight, per channel.
  std::unordered_map<std::string, std::size_t> relays_in_flight;

  bool has_sink(std::string_view channel);
  lib::OrError<bool> permission_relay_required(std::string_view channel_id) const override;
  // Removes the idle sinks of `connection_id` among `channels`; a sink with a
  // running turn stays with its turn, or goes to a resume waiting for it.
  // The connection's own waiting resumes go. Returns how many sinks went.
  std::size_t remove_idle_sinks_of(const std::vector<std::string>& channels, std::string_view connection_id);
};

std::shared_ptr<ReplyRegistry> new_reply_registry();

// With the registry's mutex held. `next` becomes the way to the channel's
// client: an idle sink is replaced, a running turn keeps its id and chunks.
void take_over_reply_sink(ReplySink& held, ReplySink next);
// With the registry's mutex held: the resume waiting for `channel`, if its
// client is still there, takes the channel's sink over (or becomes it).
void take_waiting_resume(ReplyRegistry& registry, const std::string& channel);

// ---- tunnels ----

// Copies share the owning connection's queue, pending table and counter,
// and keep working after the entry left the registry, for as long as that
// connection lives.
struct TunnelHandle final : lib::TunnelHandle {
  std::string connection_id;  // the MCP connection id the client gave
  std::string server_name;
  std::string acp_connection_id;
  std::shared_ptr<OutboundQueue> outgoing;
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<std::atomic<std::uint64_t>> next_request_id;
  std::uint64_t connection_generation = 0;
  std::uint64_t generation = 0;

  // The connection generation decides; the tunnel's own breaks a tie.
  bool newer_than(const TunnelHandle& other) const noexcept {
    return std::pair(connection_generation, generation) > std::pair(other.connection_generation, other.generation);
  }
  ClientRequestHandle client() const { return ClientRequestHandle{outgoing, pending, next_request_id}; }

  // "mcp/message" {"connectionId", "method", "params"} through the owning
  // connection; the answer's "result", or "remote error: " + its "error".
  boost::asio::awaitable<lib::OrError<json::value>> mcp_message(std::string method, std::optional<json::value> params,
                                                                std::uint64_t timeout_secs) const override;
  // "mcp/disconnect" for this tunnel; none once any answer came, else the
  // request's failure text (tunnels.cpp).
  boost::asio::awaitable<std::optional<std::string>> disconnect(std::uint64_t timeout_secs) const;
};

// The process's one registry; the gateway core reaches it through
// `lib::TunnelDirectory`.
struct TunnelRegistry final : lib::TunnelDirectory {
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, TunnelHandle> tunnels;  // (channel id, server id)

  // Removes the tunnels of `acp_connection_id` among `channels`; returns how many went.
  std::size_t remove_tunnels_of(const std::vector<std::string>& channels, std::string_view acp_connection_id);

  lib::TunnelHandlePtr find(std::string_view channel_id, std::string_view server_id) const override;
  std::vector<lib::TunnelHandlePtr> first_two(std::string_view channel_id) const override;
  // The newest match wins; several matches are warned about.
  std::optional<std::string> resolve_by_name(std::string_view channel_id, std::string_view name) const override;
  std::vector<std::string> attached_server_names(std::string_view channel_id) const override;
};

std::shared_ptr<TunnelRegistry> new_tunnel_registry();

// ---- sessions ----

// One session attached to a connection (the methods fill it).
struct AcpSession {
  std::string channel_id;
  std::vector<json::value> mcp_servers;
  std::optional<json::object> session_meta;
  // The running turn's notifier (set at admission, dropped when the turn
  // is released); a change tells the turn to stop.
  std::shared_ptr<base::async::Watch<std::uint64_t>> cancel;
  std::optional<ClientRequestHandle> client;  // the permission relay's handle
  std::shared_ptr<std::atomic<bool>> prompt_in_flight = std::make_shared<std::atomic<bool>>(false);
  // Resumed with no conversation behind it: its next turn tells the client so.
  bool unrestored = false;
};

}  // namespace velmar::gateway::adapters::acp_server
