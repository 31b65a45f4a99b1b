// The narrow views of the ACP endpoint's two registries that the gateway
// core and start-up use: the tunnel directory (the MCP servers ACP clients
// attached to their sessions) and the reply sinks (one per ACP session).
// The endpoint implements them; everything here is safe for concurrent use,
// and each registry operation takes the registry's lock once, for one lookup
// or one scan, and hands back copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace velmar::gateway::lib {

// A value, or the text of the failure that stands in its place. The
// registries' failures are expected answers that callers pass on word for
// word, so they come back as values rather than exceptions.
template <class T>
class OrError final {
 public:
  static OrError ok(T value) { return OrError(std::in_place_index<0>, std::move(value)); }
  static OrError failure(std::string text) { return OrError(std::in_place_index<1>, std::move(text)); }

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& error() const { return std::get<1>(state_); }

 private:
  template <std::size_t I, class V>
  OrError(std::in_place_index_t<I> tag, V&& v) : state_(tag, std::forward<V>(v)) {}
  std::variant<T, std::string> state_;
};

// The texts a tunnel request fails with besides "remote error: ...".
inline constexpr std::string_view kTunnelConnectionClosed = "connection closed";
inline constexpr std::string_view kTunnelClosedBeforeResponse = "connection closed before response";
inline constexpr std::string_view kTunnelTimedOut = "request timed out";
inline constexpr std::string_view kRemoteErrorPrefix = "remote error: ";

// One open tunnel to an MCP server on the client's side of an /acp
// connection. A handle taken out of the directory keeps working after its
// entry is gone, for as long as its connection lives.
class TunnelHandle {
 public:
  virtual ~TunnelHandle() = default;
  // Carries one MCP request to the server ("mcp/message" on the owning
  // connection; no "params" member when `params` is absent) and waits at most
  // `timeout_secs`. The value is the answer's "result" (null when it has
  // none). The failures: the three texts above ("request timed out" once
  // "mcp/cancel" with the request's id was sent), or kRemoteErrorPrefix
  // followed by the answer's "error" member as compact JSON.
  virtual boost::asio::awaitable<OrError<boost::json::value>> mcp_message(
      std::string method, std::optional<boost::json::value> params, std::uint64_t timeout_secs) const = 0;
};

using TunnelHandlePtr = std::shared_ptr<const TunnelHandle>;

// The process-wide tunnel registry: (channel id, declared server id) → handle.
// Ids and names are compared byte for byte.
class TunnelDirectory {
 public:
  virtual ~TunnelDirectory() = default;
  // The handle under exactly this key; null when there is none, even when
  // the channel has other tunnels.
  virtual TunnelHandlePtr find(std::string_view channel_id, std::string_view server_id) const = 0;
  // Up to two handles of the channel: enough to tell none, one and several apart.
  virtual std::vector<TunnelHandlePtr> first_two(std::string_view channel_id) const = 0;
  // The declared server id of the channel's newest tunnel with this declared name.
  virtual std::optional<std::string> resolve_by_name(std::string_view channel_id, std::string_view name) const = 0;
  // The declared names of the channel's tunnels, ascending by bytes, each once.
  virtual std::vector<std::string> attached_server_names(std::string_view channel_id) const = 0;
};

// The directory of a process that serves no "/acp": nothing ever registers.
class EmptyTunnelDirectory final : public TunnelDirectory {
 public:
  TunnelHandlePtr find(std::string_view, std::string_view) const override { return nullptr; }
  std::vector<TunnelHandlePtr> first_two(std::string_view) const override { return {}; }
  std::optional<std::string> resolve_by_name(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  std::vector<std::string> attached_server_names(std::string_view) const override { return {}; }
};

// The answer for a channel without a reply sink.
inline constexpr std::string_view kSinkUnavailable = "ACP session output sink is unavailable";

// The reply registry: one sink per ACP session, keyed by its channel id.
class ReplySinks {
 public:
  virtual ~ReplySinks() = default;
  // Whether the session's client asked for the permission relay (its sink
  // holds a request handle); kSinkUnavailable when the channel has no sink.
  virtual OrError<bool> permission_relay_required(std::string_view channel_id) const = 0;
};

}  // namespace velmar::gateway::lib
