// Who is calling "/acp" and what it may touch, and the small routines every
// part of the endpoint shares: the token of an upgrade request, the origin
// rule, the channel id of a session, the log form of ids, the traced form of
// a frame, the split of a client's response and the size rule by kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/http/client.hpp"
#include "gateway/src/adapters/runtime_credentials/store.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace json = boost::json;

struct AcpConfig;
struct ReplyRegistry;
using runtime_credentials::CredentialStore;
using runtime_credentials::Principal;

// Who called: a principal, keyless access (no key configured: the origin
// rule decides), or refused (401).
struct CallerAuth {
  enum class Kind { Authenticated, Keyless, Rejected };
  Kind kind = Kind::Rejected;
  std::optional<Principal> principal;  // with Authenticated
};

// With a store, the store decides (its authentication may write, so it
// runs on the blocking pool); without one, the deployment keys.
boost::asio::awaitable<CallerAuth> resolve_principal(const AcpConfig* settings, std::optional<std::string> token);

// A JSON-RPC refusal: code and message.
struct Refusal {
  std::int32_t code = 0;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

// Which sessions one connection may touch. Copies share the store and the
// registry. The ledger's lock is taken inside the store, then (during a
// claim's eviction test) the registry's: never the other way round.
class SessionScope {
 public:
  SessionScope(std::optional<std::string> binding, std::shared_ptr<CredentialStore> credentials,
               std::shared_ptr<ReplyRegistry> reply_sinks);

  const std::optional<std::string>& binding() const noexcept { return binding_; }
  bool owns(std::string_view channel_id) const;
  bool owns_session(const std::optional<std::string_view>& session_id) const;
  // nullopt: the session is this binding's (now or already).
  std::optional<Refusal> claim_or_refusal(std::string_view channel_id) const;

 private:
  std::optional<std::string> binding_;
  std::shared_ptr<CredentialStore> credentials_;
  std::shared_ptr<ReplyRegistry> reply_sinks_;
};

// From "Authorization: Bearer …" (that exact case), else from the first
// "velmar.bearer." item of Sec-WebSocket-Protocol; a view into the header.
std::optional<std::string_view> ws_bearer_token(const std::vector<base::http::Header>& headers);

// No origin passes; otherwise an exact entry of the allowed list must match.
bool acp_origin_ok(const std::optional<std::string_view>& origin, const std::vector<std::string>& allowed);

// The origins of the chat page as this listener serves it, from the loopback
// address and port a request came in on: "http://" + the address ("[::1]"
// for IPv6) + ":" + the port (none for 80), and the same with "localhost"
// when the address is 127.0.0.1 or ::1. None for any other address: a page
// on another host name (one rebound to this address included) is foreign.
std::vector<std::string> own_page_origins(std::string_view local_address, std::uint16_t local_port);

// "sess_" + a UUID text (any of the four forms) gives "acp_" + that text.
std::optional<std::string> derive_channel_id(std::string_view session_id);

// "#" + 8 hex digits of SHA-256 over the id without "acp_" or "sess_".
std::string redact_id(std::string_view id);

// The frame's text for the trace: `frame` itself when nothing changes,
// else a fixed text or the first 512 characters (kept in `storage`).
std::string_view trace_frame(std::string_view frame, std::string& storage);

// The "result" of a client's response, or "remote error: " + its "error".
std::variant<json::value, std::string> frame_result(json::value frame);

inline constexpr std::size_t kMaxMethodFrameBytes = 1048576;
inline constexpr std::size_t kMaxFrameBytes = 8388608;

// The method of a frame that carries one and is over 1 MiB.
std::optional<std::string> oversized_for_its_kind(std::size_t bytes, const json::value& frame);

}  // namespace velmar::gateway::adapters::acp_server
