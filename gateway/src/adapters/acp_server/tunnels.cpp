/*
 * Carries MCP sessions inside an "/acp" connection, from the first request to the final
 * disconnect. spawn_acp_tunnels starts a task for each declaration it accepts; the task connects,
 * runs the inner handshake and only then enters a TunnelHandle in the shared TunnelRegistry, where
 * it pushes out older rivals or gives way to a newer one. Requests go out over the connection that
 * owns the tunnel, and their failures travel back as text. The registry is read and changed under
 * its mutex, which must be released before any co_await. Entries taken out move into a detached
 * task that sends the disconnects, so no caller waits for the client.
 */
#include "gateway/src/adapters/acp_server/tunnels.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace asio = boost::asio;
using base::log::kv;

namespace {

// The versions accepted in an "initialize" answer. kInnerProtocolVersion, the one requested, has
// to stay in this list, or a server that agrees to the request would be refused.
constexpr std::array kInnerVersions{std::string_view("2025-06-18"), std::string_view("2025-03-26"),
                                    std::string_view("2024-11-05")};

// The three retirements of registered or handshaken tunnels, by their log line.
enum class Retirement { Superseded, Replaced, Withdrawn };

// Disconnects the handles one after another, each with its own time limit: three silent clients at
// 5 s each keep the task for about 15 s. A failure is logged and the loop goes on, so one dead
// connection does not keep the others from being retired. The handles are taken by value because
// the task outlives the caller that spawned it.
asio::awaitable<void> retire(std::vector<TunnelHandle> handles, Retirement why, std::chrono::milliseconds timeout) {
  for (const auto& handle : handles) {
    // Taken from each handle in turn, since replaced tunnels may belong to other connections than
    // the one that replaced them. The local keeps it alive across the co_await, as mcp_disconnect
    // holds only a reference.
    const ClientRequestHandle client = handle.client();
    auto failed = co_await mcp_disconnect(client, handle.connection_id, timeout);
    if (!failed) continue;
    switch (why) {
      case Retirement::Superseded:
        VLOG_DEBUG(kLogTarget, "ACP: mcp/disconnect for a superseded establish did not complete", kv("error", *failed));
        break;
      case Retirement::Replaced:
        VLOG_DEBUG(kLogTarget, "ACP: mcp/disconnect for a replaced tunnel did not complete", kv("error", *failed));
        break;
      case Retirement::Withdrawn:
        VLOG_DEBUG(kLogTarget, "ACP: mcp/disconnect for a withdrawn declaration did not complete",
                   kv("error", *failed));
        break;
    }
  }
}

// For a connection the client opened but whose handshake failed. It never reached the registry, so
// no later replacement or withdrawal can find it; this is why a failure here is a warning while
// retire logs at debug level.
asio::awaitable<void> disconnect_after_failed_handshake(ClientRequestHandle client, std::string connection_id,
                                                        std::chrono::milliseconds timeout) {
  auto failed = co_await mcp_disconnect(client, connection_id, timeout);
  if (!failed) co_return;
  VLOG_WARN(kLogTarget,
            "ACP: mcp/disconnect after a failed handshake did not complete \xE2\x80\x94 that connection is now "
            "unreclaimable",
            kv("error", *failed), kv("connection", redact_id(connection_id)));
}

// The three events of a registration attempt.
void stood_down_event(const std::string& channel_id, const std::string& server_name, std::uint64_t generation) {
  VLOG_INFO(kLogTarget, "ACP: a newer attach already holds this name \xE2\x80\x94 standing down without registering",
            kv("channel", redact_id(channel_id)), kv("server_name", server_name), kv("generation", generation));
}
// `replaced` counts the entry under the same server id as well as those that only shared the
// server name.
void replaced_event(const std::string& channel_id, const std::string& server_name, std::size_t replaced) {
  VLOG_INFO(kLogTarget, "ACP: last-attach-wins \xE2\x80\x94 replaced stale tunnel(s)",
            kv("channel", redact_id(channel_id)), kv("server_name", server_name), kv("replaced", replaced));
}
void registered_event(const std::string& channel_id, const std::string& server_id, const std::string& server_name) {
  VLOG_INFO(kLogTarget, "ACP: tunnel registered \xE2\x80\x94 client MCP server attached",
            kv("channel", redact_id(channel_id)), kv("server_id", server_id), kv("server_name", server_name));
}

}  // namespace

asio::awaitable<std::optional<std::string>> mcp_disconnect(const ClientRequestHandle& client, std::string connection_id,
                                                           std::chrono::milliseconds timeout) {
  std::string method = "mcp/disconnect";
  std::string cancel = "mcp/cancel";
  json::value params = McpDisconnectParams{std::move(connection_id)}.to_json();
  RequestOutcome outcome =
      co_await client.send_request_within(std::move(method), std::move(params), timeout, std::move(cancel));
  // Only the text alternative, a request that got no answer, is a failure. An answer is not passed
  // through frame_result as in mcp_connect, so an error reply also ends as success.
  if (auto* text = std::get_if<std::string>(&outcome)) co_return std::move(*text);
  co_return std::nullopt;
}

// A reply passes three gates, each with its own failure text: the request must be answered, the
// frame must hold a result and not an error, and the result must read as a McpConnectResult.
asio::awaitable<std::variant<McpConnectResult, std::string>> mcp_connect(const ClientRequestHandle& client,
                                                                         const std::string& acp_id,
                                                                         std::chrono::milliseconds timeout) {
  using Result = std::variant<McpConnectResult, std::string>;
  std::string method = "mcp/connect";
  std::string cancel = "mcp/cancel";
  json::value params = McpConnectParams{acp_id}.to_json();
  RequestOutcome outcome =
      co_await client.send_request_within(std::move(method), std::move(params), timeout, std::move(cancel));
  if (auto* text = std::get_if<std::string>(&outcome)) co_return Result(std::in_place_index<1>, std::move(*text));
  auto split = frame_result(std::move(std::get<json::value>(outcome)));
  if (auto* text = std::get_if<std::string>(&split)) co_return Result(std::in_place_index<1>, std::move(*text));
  // The reader reports a malformed result by throwing; it is turned into text here so that callers
  // have one failure path to check.
  try {
    co_return Result(std::in_place_index<0>, read_mcp_connect_result(std::get<json::value>(split)));
  } catch (const acp_schema::RecordError& e) {
    co_return Result(std::in_place_index<1>, "mcp/connect: malformed result: " + e.message());
  }
}

asio::awaitable<std::variant<json::value, std::string>> mcp_message_request(const ClientRequestHandle& client,
                                                                            const std::string& connection_id,
                                                                            std::string method,
                                                                            std::optional<json::value> params,
                                                                            std::chrono::milliseconds timeout) {
  using Result = std::variant<json::value, std::string>;
  // Wraps the inner method and its params in the record that "mcp/message" carries. The connection
  // id in it tells the client which of its tunnels is meant, as all of them share one "/acp"
  // connection.
  McpMessageParams message{connection_id, std::move(method), std::move(params)};
  std::string carrier = "mcp/message";
  std::string cancel = "mcp/cancel";
  json::value sent = message.to_json();
  RequestOutcome outcome =
      co_await client.send_request_within(std::move(carrier), std::move(sent), timeout, std::move(cancel));
  if (auto* text = std::get_if<std::string>(&outcome)) co_return Result(std::in_place_index<1>, std::move(*text));
  co_return frame_result(std::move(std::get<json::value>(outcome)));
}

// The coroutine keeps `this` and passes connection_id on by reference, so the handle it is called
// on must stay alive until the await is over.
asio::awaitable<lib::OrError<json::value>> TunnelHandle::mcp_message(std::string method,
                                                                    std::optional<json::value> params,
                                                                    std::uint64_t timeout_secs) const {
  const ClientRequestHandle handle = client();
  auto answer = co_await mcp_message_request(handle, connection_id, std::move(method), std::move(params),
                                             request_limit(timeout_secs));
  if (auto* text = std::get_if<std::string>(&answer)) co_return lib::OrError<json::value>::failure(std::move(*text));
  co_return lib::OrError<json::value>::ok(std::move(std::get<json::value>(answer)));
}

asio::awaitable<std::optional<std::string>> TunnelHandle::disconnect(std::uint64_t timeout_secs) const {
  const ClientRequestHandle handle = client();
  co_return co_await mcp_disconnect(handle, connection_id, request_limit(timeout_secs));
}

// Two steps in fixed order: the request, whose answer must name an accepted version, then the
// notification that ends the handshake. The first failure returns at once and leaves the
// disconnect to the caller.
asio::awaitable<std::optional<std::string>> inner_mcp_handshake(const ClientRequestHandle& client,
                                                                const std::string& connection_id,
                                                                std::chrono::milliseconds timeout) {
  json::object params;
  params["capabilities"] = json::object();
  params["clientInfo"] = json::object{{"name", "velmar-gateway"}, {"version", "0.5.4"}};
  params["protocolVersion"] = kInnerProtocolVersion;
  std::string method = "initialize";
  std::optional<json::value> sent(json::value(std::move(params)));
  auto answer = co_await mcp_message_request(client, connection_id, std::move(method), std::move(sent), timeout);
  if (auto* text = std::get_if<std::string>(&answer)) co_return std::move(*text);
  // A result that is not an object gives a null `result`, and so a null `version`; both cases end
  // in the same failure text as a missing or non-string field.
  const auto* result = std::get<json::value>(answer).if_object();
  const auto* version = result ? result->if_contains("protocolVersion") : nullptr;
  if (!version || !version->is_string()) {
    co_return std::string("inner MCP `initialize` result carried no `protocolVersion` string");
  }
  const std::string_view got = version->get_string();
  // The server may choose an older version than the one requested: asked for 2025-06-18, an answer
  // of 2024-11-05 is found in the list and accepted, while a version outside the list fails the
  // handshake.
  if (std::find(kInnerVersions.begin(), kInnerVersions.end(), got) == kInnerVersions.end()) {
    co_return fmt::format("inner MCP server answered protocolVersion {}, which this gateway does not speak (requested {}, "
                          "accepts {})",
                          got, kInnerProtocolVersion, fmt::join(kInnerVersions, ", "));
  }
  McpMessageParams initialized{connection_id, "notifications/initialized", std::nullopt};
  JsonRpcNotification note{"mcp/message", initialized.to_json()};
  // A notification gets no answer, so a refused push is the one sign that the connection has
  // closed. Without this check a tunnel whose server never got the notification would be reported
  // as ready.
  if (!client.outgoing->push(note.to_text())) co_return std::string("connection closed before notifications/initialized");
  co_return std::nullopt;
}

// All parameters are owned by the coroutine frame, as the work spans several exchanges with the
// client. Nothing is registered until connect and handshake have both succeeded.
asio::awaitable<std::optional<std::string>> establish_and_register_tunnel(AcpMcpServer server, std::string channel_id,
                                                                         std::shared_ptr<TunnelRegistry> registry,
                                                                         TunnelOwner owner, TunnelTimings timings) {
  VLOG_INFO(kLogTarget, "ACP: opening MCP-over-ACP tunnel", kv("acp_id", server.id), kv("acp_name", server.name),
            kv("channel", redact_id(channel_id)));
  // Drawn before the first exchange, so it reflects the order in which attempts began, not the
  // order in which clients answered. Attempts 7 and 8 keep those numbers even if 8 registers
  // first.
  const std::uint64_t generation = TUNNEL_GENERATION.fetch_add(1);
  auto connected = co_await mcp_connect(owner.client, server.id, timings.request);
  if (auto* text = std::get_if<std::string>(&connected)) co_return std::move(*text);
  std::string connection_id = std::move(std::get<McpConnectResult>(connected).connection_id);
  const auto ex = co_await asio::this_coro::executor;
  if (auto failed = co_await inner_mcp_handshake(owner.client, connection_id, timings.request)) {
    // Detached, so that the failure is returned without waiting for the disconnect. connection_id
    // is copied into the task.
    base::async::spawn(ex, disconnect_after_failed_handshake(owner.client, connection_id, timings.disconnect),
                       "acp tunnel failed-handshake disconnect");
    co_return failed;
  }

  // The handle takes over the parts of the owner's request handle, so later messages and the
  // disconnect can be sent without the TunnelOwner, over the connection that opened the tunnel.
  TunnelHandle handle;
  handle.connection_id = std::move(connection_id);
  handle.server_name = server.name;
  handle.acp_connection_id = owner.acp_connection_id;
  handle.outgoing = owner.client.outgoing;
  handle.pending = owner.client.pending;
  handle.next_request_id = owner.client.next_request_id;
  handle.connection_generation = owner.connection_generation;
  handle.generation = generation;

  bool stand_down = false;
  std::vector<TunnelHandle> replaced;
  {
    std::lock_guard lock(registry->mutex);
    const auto key = std::pair(channel_id, server.id);
    // Tested under the lock, just before a possible insertion, so a connection already marked
    // closed adds no entry. A null flag counts as open.
    if (owner.closed && owner.closed->load()) stand_down = true;
    // Keys sort by channel, then server id, so the walk starts at the channel's first entry and
    // stops where the channel changes. This pass only looks: if one older and one newer rival
    // exist, the attempt stands down and the older one must stay in place, so nothing may be
    // erased before every rival has been compared.
    for (auto it = registry->tunnels.lower_bound({channel_id, std::string()});
         !stand_down && it != registry->tunnels.end() && it->first.first == channel_id; ++it) {
      // A rival has the same server id or the same server name. Two ids with one name cannot both
      // stay in a channel.
      const bool rival = it->first == key || it->second.server_name == server.name;
      if (rival && it->second.newer_than(handle)) stand_down = true;
    }
    if (!stand_down) {
      std::optional<TunnelHandle> same_key;
      for (auto it = registry->tunnels.lower_bound({channel_id, std::string()});
           it != registry->tunnels.end() && it->first.first == channel_id;) {
        // The old entry under this key has to be erased before the emplace below, which would
        // leave an existing entry unchanged. erase returns the next position, so the iterator
        // moves on only in the last branch.
        if (it->first == key) {
          same_key = std::move(it->second);
          it = registry->tunnels.erase(it);
        } else if (it->second.server_name == server.name) {
          replaced.push_back(std::move(it->second));
          it = registry->tunnels.erase(it);
        } else {
          ++it;
        }
      }
      // Appended last, so the tunnels that shared only the name are disconnected before the one
      // with the same id.
      if (same_key) replaced.push_back(std::move(*same_key));
      registry->tunnels.emplace(key, handle);
    }
  }
  // The tunnel is open on the client's side but will not be used, so it is disconnected like a
  // replaced one. Standing down is not a failure: the empty return keeps establish_task from
  // logging a warning.
  if (stand_down) {
    stood_down_event(channel_id, server.name, generation);
    std::vector<TunnelHandle> superseded;
    superseded.push_back(std::move(handle));
    base::async::spawn(ex, retire(std::move(superseded), Retirement::Superseded, timings.disconnect),
                       "acp tunnel superseded disconnect");
    co_return std::nullopt;
  }
  if (!replaced.empty()) {
    replaced_event(channel_id, server.name, replaced.size());
    base::async::spawn(ex, retire(std::move(replaced), Retirement::Replaced, timings.disconnect),
                       "acp tunnel replaced disconnect");
  }
  registered_event(channel_id, server.id, server.name);
  co_return std::nullopt;
}

namespace {

// The end of the line for a failure text, which is logged here. Parameters are taken by value
// because the task runs on after spawn_acp_tunnels has returned and its references may be gone.
asio::awaitable<void> establish_task(AcpMcpServer server, std::string channel_id,
                                     std::shared_ptr<TunnelRegistry> registry, TunnelOwner owner,
                                     TunnelTimings timings) {
  auto failed = co_await establish_and_register_tunnel(std::move(server), std::move(channel_id), std::move(registry),
                                                       std::move(owner), timings);
  if (failed) VLOG_WARN(kLogTarget, "ACP: failed to open MCP-over-ACP tunnel", kv("error", *failed));
}

}  // namespace

void spawn_acp_tunnels(const std::vector<AcpMcpServer>& servers, const std::string& channel_id,
                       std::shared_ptr<TunnelRegistry> registry, const TunnelOwner& owner, base::async::TaskSet& tasks,
                       TunnelTimings timings) {
  // The connection's tunnels: those open and those being set up, counted
  // once (a task that ends during the loop still counts). A declaration of
  // a server this connection already has open replaces it and adds none.
  std::size_t held = tasks.size_approx();
  // Ids this connection has open in this very channel. The same server id in another channel is a
  // separate entry, so it adds to `held` but does not make a declaration a replacement.
  std::vector<std::string> open_here;
  {
    std::lock_guard lock(registry->mutex);
    for (const auto& [key, handle] : registry->tunnels) {
      if (handle.acp_connection_id != owner.acp_connection_id) continue;
      ++held;
      if (key.first == channel_id) open_here.push_back(key.second);
    }
  }
  for (const auto& server : servers) {
    const bool replaces = std::find(open_here.begin(), open_here.end(), server.id) != open_here.end();
    // With 60 tunnels open and 3 being set up, `held` is 63: a first new server starts and makes
    // it 64, a second is dropped. A replacement passes even at 64. The first new server over the
    // limit ends the call, so the warning appears at most once.
    if (!replaces && held >= kMaxEstablishing) {
      VLOG_WARN(kLogTarget, "ACP: too many tunnels establishing on this connection \xE2\x80\x94 dropping a declaration",
                kv("max", kMaxEstablishing));
      return;
    }
    tasks.spawn(establish_task(server, channel_id, registry, owner, timings), "acp tunnel establish");
    if (!replaces) ++held;
  }
}

std::size_t withdraw_declarations(TunnelRegistry& registry, const std::string& channel_id,
                                  const std::vector<AcpMcpServer>& declared, std::uint64_t connection_generation,
                                  asio::any_io_executor ex, TunnelTimings timings) {
  std::vector<TunnelHandle> withdrawn;
  {
    std::lock_guard lock(registry.mutex);
    for (auto it = registry.tunnels.lower_bound({channel_id, std::string()});
         it != registry.tunnels.end() && it->first.first == channel_id;) {
      const auto& server_id = it->first.second;
      const bool still_declared = std::any_of(declared.begin(), declared.end(),
                                              [&](const AcpMcpServer& s) { return s.id == server_id; });
      // The generation test protects tunnels of a newer connection from a late resume on an older
      // one. With ids A, B and C attached by generations 4, 5 and 6, a resume by generation 5 that
      // declares only B removes A, keeps B as declared and C as newer, and returns 1. An empty
      // `declared` removes every tunnel of the channel up to that generation.
      if (!still_declared && it->second.connection_generation <= connection_generation) {
        withdrawn.push_back(std::move(it->second));
        it = registry.tunnels.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Taken before the vector is moved into the task. It counts the entries removed, whether or not
  // their disconnects later succeed.
  const std::size_t count = withdrawn.size();
  if (count == 0) return 0;
  VLOG_INFO(kLogTarget, "ACP: resume withdrew declarations \xE2\x80\x94 retiring their tunnels",
            kv("channel", redact_id(channel_id)), kv("retired", count));
  base::async::spawn(ex, retire(std::move(withdrawn), Retirement::Withdrawn, timings.disconnect),
                     "acp tunnel withdrawn disconnect");
  return count;
}

void warn_if_tunnel_timeout_is_ineffective(std::uint64_t configured_secs) {
  warn_if_tunnel_timeout_is_ineffective(configured_secs, acp_prompt_idle_timeout_secs());
}

void warn_if_tunnel_timeout_is_ineffective(std::uint64_t configured_secs, std::uint64_t idle) {
  // Equal values warn too: with an idle limit of 180, a configured 180 is reported and 179 is not.
  if (configured_secs < idle) return;
  VLOG_WARN(kLogTarget,
            "[mcp] tunnel_timeout_seconds is at or above the ACP prompt idle timeout, which is not configurable at "
            "runtime \xE2\x80\x94 the turn ends there first, so this value cannot take effect",
            kv("configured", configured_secs), kv("effective_ceiling", idle));
}

}  // namespace velmar::gateway::adapters::acp_server
