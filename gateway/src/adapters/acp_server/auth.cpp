/*
 * Decides who a caller is and which sessions it may reach, and supplies stateless helpers for
 * headers, ids and frames. resolve_principal turns a bearer token into a CallerAuth; the
 * connection then uses the principal's session scope as the binding of a SessionScope. That scope
 * maps a session id to a channel id with derive_channel_id and consults the credential store's
 * ownership ledger: the owns calls read it, claim_or_refusal may change it. Helpers that return a
 * string_view point into their argument, a literal or the caller's storage.
 */
#include "gateway/src/adapters/acp_server/auth.hpp"

#include <array>

#include <boost/asio/ip/address.hpp>

#include "base/crypto/random.hpp"
#include "base/log/redact.hpp"
#include "base/text/unicode.hpp"
#include "core/src/acp/protocol.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "core/src/acp/redact.hpp"
#include "gateway/src/adapters/acp_server/records.hpp"
#include "gateway/src/adapters/acp_server/registries.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "base/json/write.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace {

bool visible_ascii_or_tab(std::string_view s) noexcept {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

// Unicode scalar values: every byte that does not continue a sequence.
std::size_t count_chars(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Byte offset of the first `chars` characters.
std::size_t prefix_bytes(std::string_view s, std::size_t chars) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of the character after the prefix, so no sequence is cut: for "aéb"
      // and 2 characters the lead bytes are at 0, 1 and 3, and 3 is returned.
      if (seen == chars) return i;
      ++seen;
    }
  }
  return s.size();
}

// Frames that carry credentials, MCP header values, sign-in codes or links.
constexpr std::array<std::string_view, 10> kRedactedMethods{
    "session/new",
    "session/resume",
    "session/set_config_option",
    "_velmar/session/config_options",
    "_velmar/session/credentials",
    "session/request_permission",
    "_velmar/runtime/login",
    "_velmar/runtime/login/input",
    "_velmar/runtime/login/cancel",
    "_velmar/runtime/login/frame",
};

bool prompt_carries_secrets(const json::object& frame) {
  const auto* params = frame.if_contains("params");
  if (!params || !params->is_object()) return false;
  const auto* meta = params->get_object().if_contains("_meta");
  if (!meta || !meta->is_object()) return false;
  const auto& m = meta->get_object();
  return m.contains("velmar-ext/sessionMeta") || m.contains("velmar-ext/mcpServers");
}

}  // namespace

boost::asio::awaitable<CallerAuth> resolve_principal(const AcpConfig* settings, std::optional<std::string> token) {
  using Kind = CallerAuth::Kind;
  if (!settings) co_return CallerAuth{Kind::Keyless, std::nullopt};
  // With a store the deployment keys below are not consulted: a missing token and one the store
  // does not accept both end in Rejected.
  if (settings->credentials) {
    if (!token) co_return CallerAuth{Kind::Rejected, std::nullopt};
    auto principal = co_await settings->credentials->authenticate_async(std::move(*token));
    if (!principal) co_return CallerAuth{Kind::Rejected, std::nullopt};
    co_return CallerAuth{Kind::Authenticated, std::move(principal)};
  }
  const auto equal = [](std::string_view a, std::string_view b) {
    return base::crypto::constant_time_equal(base::crypto::ByteView(a.data(), a.size()),
                                             base::crypto::ByteView(b.data(), b.size()));
  };
  // Tested before auth_key is looked at, so the control key works even where no auth_key is set. A
  // token that fails here is not refused yet: without an auth_key it still gets Keyless.
  if (token && settings->control_key && equal(*token, *settings->control_key)) {
    co_return CallerAuth{Kind::Authenticated, Principal::deployment(true)};
  }
  if (!settings->auth_key) co_return CallerAuth{Kind::Keyless, std::nullopt};
  if (!token) co_return CallerAuth{Kind::Rejected, std::nullopt};
  if (equal(*token, *settings->auth_key)) co_return CallerAuth{Kind::Authenticated, Principal::deployment(false)};
  co_return CallerAuth{Kind::Rejected, std::nullopt};
}

SessionScope::SessionScope(std::optional<std::string> binding, std::shared_ptr<CredentialStore> credentials,
                           std::shared_ptr<ReplyRegistry> reply_sinks)
    : binding_(std::move(binding)), credentials_(std::move(credentials)), reply_sinks_(std::move(reply_sinks)) {}

// A bound scope is denied by default: without a store, or for a channel with no recorded owner,
// the answer is false.
bool SessionScope::owns(std::string_view channel_id) const {
  if (!binding_) return true;
  if (!credentials_) return false;
  const auto owner = credentials_->session_owners().owner(channel_id);
  return owner && *owner == *binding_;
}

// An unbound scope returns true before looking at the id, so true does not prove that the id is
// present or well formed.
bool SessionScope::owns_session(const std::optional<std::string_view>& session_id) const {
  if (!binding_) return true;
  if (!session_id) return false;
  const auto channel = derive_channel_id(*session_id);
  return channel && owns(*channel);
}

std::optional<Refusal> SessionScope::claim_or_refusal(std::string_view channel_id) const {
  if (!binding_) return std::nullopt;
  const Refusal foreign{-32003, "Session belongs to another runtime binding"};
  if (!credentials_) return foreign;
  const auto sinks = reply_sinks_;
  // Tells the ledger whether a channel still has a reply sink; without a registry no channel
  // counts as in use. It can run under the ledger's lock, so it must not call back into the
  // ledger.
  const auto in_use = [&sinks](std::string_view channel) { return sinks && sinks->has_sink(channel); };
  try {
    switch (credentials_->session_owners().claim(channel_id, *binding_, in_use)) {
      case session_owners::ClaimOutcome::Owned: return std::nullopt;
      case session_owners::ClaimOutcome::Foreign: return foreign;
      case session_owners::ClaimOutcome::Full: return Refusal{-32000, "Too many sessions in use for this runtime binding"};
    }
  } catch (const base::Error&) {
    // The ledger has undone the claim and logged why.
  }
  // Reached when claim throws a base::Error; other exception types pass through to the caller.
  return Refusal{-32603, "Session ownership could not be recorded"};
}

std::optional<std::string_view> ws_bearer_token(const std::vector<base::http::Header>& headers) {
  constexpr std::string_view kBearer = "Bearer ";
  if (const auto auth = base::http::find_header(headers, "Authorization")) {
    if (!auth->empty() && visible_ascii_or_tab(*auth) && auth->starts_with(kBearer)) return auth->substr(kBearer.size());
  }
  // Browsers cannot set Authorization on a WebSocket, so an absent or unusable header falls
  // through to the offered subprotocols.
  const auto protocols = base::http::find_header(headers, "Sec-WebSocket-Protocol");
  if (!protocols || !visible_ascii_or_tab(*protocols)) return std::nullopt;
  constexpr std::string_view kPrefix = "velmar.bearer.";
  std::string_view rest = *protocols;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = base::text::trim(rest.substr(0, comma));
    if (item.starts_with(kPrefix)) return item.substr(kPrefix.size());
    // Must come before the step past the comma: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would not end.
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

bool acp_origin_ok(const std::optional<std::string_view>& origin, const std::vector<std::string>& allowed) {
  if (!origin) return true;
  for (const auto& a : allowed) {
    if (a == *origin) return true;
  }
  return false;
}

std::vector<std::string> own_page_origins(std::string_view local_address, std::uint16_t local_port) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(local_address, ec);
  if (ec || !address.is_loopback() || local_port == 0) return {};
  const std::string port = local_port == 80 ? "" : ":" + std::to_string(local_port);
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  std::vector<std::string> origins{"http://" + host + port};
  const bool localhost_names_it = address == boost::asio::ip::address(boost::asio::ip::address_v4::loopback()) ||
                                  address == boost::asio::ip::address(boost::asio::ip::address_v6::loopback());
  if (localhost_names_it) origins.push_back("http://localhost" + port);
  return origins;
}

std::optional<std::string> derive_channel_id(std::string_view session_id) {
  constexpr std::string_view kSess = "sess_";
  if (!session_id.starts_with(kSess)) return std::nullopt;
  const auto rest = session_id.substr(kSess.size());
  // The UUID is validated but not normalized, so two spellings of one UUID give two different
  // channel ids.
  if (!base::crypto::parse_uuid(rest)) return std::nullopt;
  return "acp_" + std::string(rest);
}

std::string redact_id(std::string_view id) {
  return base::log::tag_id(id, core::acp::kSessionIdPrefixes, base::log::IdTagging::Every);
}

// The returned view may point into `frame` or `storage`, so both must outlive its use. Text that
// is not a JSON object skips the redaction tests and is at most shortened.
std::string_view trace_frame(std::string_view frame, std::string& storage) {
  if (const auto v = parse_json(frame); v && v->is_object()) {
    const auto& obj = v->get_object();
    if (const auto* m = obj.if_contains("method"); m && m->is_string()) {
      const std::string_view method(m->get_string().data(), m->get_string().size());
      if (method == "_velmar/runtime/job" || method.starts_with("_velmar/runtime/terminal/")) {
        return "[runtime terminal or job frame redacted]";
      }
      bool redacted = method == "session/prompt" && prompt_carries_secrets(obj);
      for (const auto name : kRedactedMethods) redacted = redacted || method == name;
      if (redacted) {
        storage = "[frame redacted: " + std::string(method) + "]";
        return storage;
      }
    } else if (const auto* r = obj.if_contains("result"); r && r->is_object() && r->get_object().contains("stdout")) {
      // A response names no method, so a job's result is recognized by its "stdout" member.
      return "[runtime job result redacted]";
    }
  }
  constexpr std::size_t kMaxChars = 512;
  // The limit counts characters, not bytes: a frame of 600 characters keeps 512 and ends in "…(+88
  // chars)".
  const std::size_t chars = count_chars(frame);
  if (chars <= kMaxChars) return frame;
  storage.assign(frame.substr(0, prefix_bytes(frame, kMaxChars)));
  storage += "\xE2\x80\xA6(+";
  storage += std::to_string(chars - kMaxChars);
  storage += " chars)";
  return storage;
}

std::variant<json::value, std::string> frame_result(json::value frame) {
  if (auto* obj = frame.if_object()) {
    // An error wins when both members are present; a frame with neither gives JSON null. The
    // string alternative marks failure, since a result that is itself a JSON string stays a
    // json::value.
    if (const auto* e = obj->if_contains("error")) return "remote error: " + base::json::to_sorted_json(*e);
    if (auto* r = obj->if_contains("result")) return std::move(*r);
  }
  return json::value(nullptr);
}

std::optional<std::string> oversized_for_its_kind(std::size_t bytes, const json::value& frame) {
  // Exactly 1048576 bytes still passes. A larger response has no method and passes here too; the
  // connection loop bounds it with kMaxFrameBytes.
  if (bytes <= kMaxMethodFrameBytes) return std::nullopt;
  const auto* obj = frame.if_object();
  if (!obj) return std::nullopt;
  const auto* m = obj->if_contains("method");
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

}  // namespace velmar::gateway::adapters::acp_server
