/*
 * Receives Teams activities over HTTP, authenticates them and publishes messages as gateway
 * events. The route rejects requests during shutdown and bodies with bad encoding, then webhook
 * applies its checks in order and maps each outcome to a status. Token validation takes its
 * signing key from a cached key set, which is filled by reading the OpenID metadata and then the
 * key document it points to. For an accepted message, publish stores the service URL and activity
 * id in shared state before the event goes out, because the reply path looks them up there.
 */
#include "gateway/src/adapters/teams/webhook.hpp"

#include <fmt/format.h>

#include "base/http/server.hpp"
#include "base/jwt/jwt.hpp"
#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "gateway/src/adapters/teams/config.hpp"
#include "gateway/src/adapters/teams/log_detail.hpp"
#include "gateway/src/lib/client_ip.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/platform_http.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::teams {
namespace {

namespace http = base::http;
namespace jwt = base::jwt;
namespace log = base::log;
using detail::kTarget;

// The endorsements as the error text shows them: ["msteams", "webchat"].
std::string endorsement_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += base::text::quoted(list[i]);
  }
  return out + "]";
}

// The comparison is exact and case-sensitive; a key with an empty list endorses nothing.
bool endorses(const JwkKey& key, std::string_view channel) {
  for (const auto& e : key.endorsements)
    if (e == channel) return true;
  return false;
}

// A header whose value is not visible text counts as missing, so the webhook answers 401 without
// trying to read a token from it.
std::optional<std::string> first_authorization(const std::vector<http::Header>& headers) {
  const auto value = http::find_header(headers, "authorization");
  if (!value || !lib::visible_header_text(*value)) return std::nullopt;
  return std::string(*value);
}

}  // namespace

// ----- key set and token validation -----

boost::asio::awaitable<std::string> TeamsAdapter::fetch_json_text(std::string url) {
  http::Request req;
  req.url = std::move(url);
  req.timeout = options_.timings.key_fetch_timeout;
  // Connecting may not take longer than the whole key request is allowed: with limits of 5 s for
  // the fetch and 10 s for a connection, 5 s is used.
  req.connect_timeout = std::min(options_.timings.key_fetch_timeout, options_.timings.connect_timeout);
  req.max_redirects = options_.timings.max_redirects;
  const std::optional<http::BodyCap> cap = http::BodyCap{options_.timings.answer_limit, http::CapMode::KeepCount};
  auto res = co_await client_->fetch(std::move(req), cap);
  if (res.truncated || res.total_body_bytes > options_.timings.answer_limit)
    throw base::Error(std::string(lib::kJsonAnswerTooLarge));
  co_return std::move(res.body);
}

// Two requests in sequence: the metadata document names the key set's address, so the second
// cannot start until the first is parsed. An error thrown by either leaves through the caller's
// cache lookup.
boost::asio::awaitable<std::vector<JwkKey>> TeamsAdapter::fetch_key_set() {
  const std::string openid = co_await fetch_json_text(config_.openid_metadata);
  const OpenIdConfig doc = read_openid_config(openid);
  const std::string set = co_await fetch_json_text(doc.jwks_uri);
  JwksResponse keys = read_jwks(set);
  VLOG_INFO(kTarget, "teams JWKS keys refreshed", log::kv("count", keys.keys.size()));
  co_return std::move(keys.keys);
}

boost::asio::awaitable<TeamsAdapter::Keys> TeamsAdapter::get_jwks() {
  // The callback captures the adapter itself, so the adapter must outlive any fetch started
  // through it.
  base::jwt::KeySetCache<JwkKey>::Fetch fetch = [this] { return fetch_key_set(); };
  co_return co_await jwks_.get(std::move(fetch));
}

// Takes the set that the caller has already searched and passes it to the cache along with the
// means to load another.
boost::asio::awaitable<TeamsAdapter::Keys> TeamsAdapter::refresh_jwks(Keys searched) {
  base::jwt::KeySetCache<JwkKey>::Fetch fetch = [this] { return fetch_key_set(); };
  co_return co_await jwks_.refetch(std::move(searched), std::move(fetch));
}

// Returns nullopt for an accepted token and otherwise the reason for rejecting it, which the
// webhook logs but does not send back. The cheap checks on the header and the key come first; the
// signature is verified only once the key is known to suit the activity's channel.
boost::asio::awaitable<std::optional<std::string>> TeamsAdapter::validate_jwt(std::string authorization,
                                                                              const Activity& activity) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!std::string_view(authorization).starts_with(kScheme)) co_return "missing Bearer prefix";
  const std::string token = authorization.substr(kScheme.size());
  jwt::Header header;
  try {
    header = jwt::decode_header(token);
  } catch (const jwt::JwtError& e) {
    co_return e.message();
  }
  // The header is still unverified here. Its kid serves only to choose a key; the signature check
  // below decides whether the token holds.
  if (!header.kid) co_return "no kid in JWT header";

  base::jwt::KeySetCache<JwkKey>::Found found;
  try {
    base::jwt::KeySetCache<JwkKey>::Fetch fetch = [this] { return fetch_key_set(); };
    found = co_await jwks_.find_key(*header.kid, std::move(fetch));
  } catch (const base::Error& e) {
    co_return e.message();
  }
  // A null key means that the lookup finished without a match, whereas a failed fetch has already
  // returned its own message above.
  const JwkKey* key = found.key;
  if (key == nullptr) co_return fmt::format("no matching JWK for kid={} after refresh", *header.kid);
  if (key->kty != "RSA") co_return fmt::format("unsupported key type: {}", key->kty);
  if (!activity.channel_id) co_return "activity missing channelId";
  // A key without endorsements is refused rather than treated as good for every channel. The list
  // ties a signing key to channels, so a key endorsed only for "webchat" cannot vouch for an
  // "msteams" activity.
  if (key->endorsements.empty())
    co_return fmt::format("JWK has no endorsements — cannot verify channelId={}", *activity.channel_id);
  if (!endorses(*key, *activity.channel_id))
    co_return fmt::format("JWK endorsements {} do not include channelId={}", endorsement_list(key->endorsements),
                          *activity.channel_id);

  boost::json::object claims;
  try {
    const auto public_key = jwt::rsa_key_from_jwk(key->n, key->e);
    jwt::VerifyOptions vo;
    // The accepted algorithms are fixed here instead of being taken from the token's own header.
    // Audience and issuer bind the token to this app and to the Bot Framework, and the leeway
    // allows for 60 s of clock difference.
    vo.algorithms = {jwt::Algorithm::Rs256, jwt::Algorithm::Rs384};
    vo.audience = config_.app_id;
    vo.issuer = std::string(kBotFrameworkOrigin);
    vo.leeway = std::chrono::seconds(60);
    vo.clock = options_.clock;
    claims = jwt::verify(token, public_key, vo);
  } catch (const jwt::JwtError& e) {
    co_return e.message();
  }
  if (!activity.service_url) co_return "activity missing serviceUrl";
  const boost::json::value* claim = claims.if_contains("serviceurl");
  if (claim == nullptr || !claim->is_string()) co_return "JWT missing serviceurl claim";
  if (claim->get_string() != *activity.service_url)
    co_return fmt::format("serviceUrl mismatch: token={}, activity={}", std::string_view(claim->get_string()),
                          *activity.service_url);
  co_return std::nullopt;
}

// ----- the handler -----

namespace {

struct EventValues {
  std::string conversation_id, conversation_type, sender_id, sender_name, message_id, service_url;
};

// Absent fields get defaults, so an activity without a conversation or sender still yields an
// event, of type "personal" and from "Unknown". Absent ids become empty strings.
EventValues values_of(const Activity& a) {
  EventValues v;
  if (a.conversation) {
    v.conversation_id = a.conversation->id.value_or("");
    v.conversation_type = a.conversation->conversation_type.value_or("personal");
  } else {
    v.conversation_type = "personal";
  }
  if (a.from) {
    v.sender_id = a.from->id.value_or("");
    v.sender_name = a.from->name.value_or("Unknown");
  } else {
    v.sender_name = "Unknown";
  }
  v.message_id = a.id.value_or("");
  v.service_url = a.service_url.value_or("");
  return v;
}

// Builds, records and publishes the event of a validated message.
boost::asio::awaitable<void> publish(const lib::AppState& state, TeamsAdapter& adapter, const Activity& activity,
                                     std::string text) {
  EventValues v = values_of(activity);
  schema::ChannelInfo channel;
  channel.id = v.conversation_id;
  channel.type = v.conversation_type;
  schema::SenderInfo sender{v.sender_id, v.sender_name, v.sender_name, false};
  std::vector<std::string> mentions;
  auto event = schema::GatewayEvent::create("teams", std::move(channel), std::move(sender), std::move(text),
                                            v.message_id, std::move(mentions));
  // The URL is stored before the event is published, because a reply can arrive as soon as the
  // event is out and handle_reply drops one whose conversation has no entry. A later message in
  // the same conversation overwrites both URL and time.
  if (state.teams_conversations) {
    auto guard = co_await state.teams_conversations->mu.lock();
    state.teams_conversations->entries[v.conversation_id] = {v.service_url, adapter.clock().now_steady()};
  }
  const std::string json = schema::write_event(event);
  VLOG_INFO(kTarget, "teams → gateway", log::kv("conversation", v.conversation_id), log::kv("sender", v.sender_name),
            log::kv("tenant", activity.resolved_tenant_id().value_or("")), log::kv("service_url", v.service_url));
  // The reply names the event; Teams threads it under the inbound activity.
  if (!v.message_id.empty()) adapter.record_activity(event.event_id, v.message_id);
  lib::publish_event(state, json, "teams");
}

}  // namespace

boost::asio::awaitable<int> webhook(std::shared_ptr<const lib::AppState> state, std::vector<http::Header> headers,
                                    std::string body) {
  // The plain pointer is good for the whole coroutine because the state parameter stays in its
  // frame. The adapter is looked up per request, so a route mounted without one answers 404.
  TeamsAdapter* adapter = state->teams.get();
  if (adapter == nullptr) co_return 404;
  if (body.size() > adapter->timings().body_limit) {
    VLOG_WARN(kTarget, "teams webhook body too large", log::kv("size", body.size()));
    co_return 413;
  }
  auto authorization = first_authorization(headers);
  if (!authorization) {
    VLOG_WARN(kTarget, "teams webhook: missing authorization header");
    co_return 401;
  }
  Activity activity;
  try {
    activity = read_activity(body);
  } catch (const base::Error& e) {
    VLOG_WARN(kTarget, "teams: invalid activity JSON", log::kv("error", lib::logged_body(e.message())));
    co_return 400;
  }
  // Nothing in the activity is acted on before this succeeds. The header text is moved away here
  // and must not be used afterwards.
  auto invalid = co_await adapter->validate_jwt(std::move(*authorization), activity);
  if (invalid) {
    VLOG_WARN(kTarget, "teams JWT validation failed", log::kv("error", lib::logged_body(*invalid)));
    co_return 401;
  }
  // Other activity types are acknowledged with 200 before the tenant check, so 403 is given only
  // for messages.
  if (activity.type != "message") {
    VLOG_DEBUG(kTarget, "teams: ignoring non-message activity", log::kv("activity_type", activity.type));
    co_return 200;
  }
  if (!adapter->check_tenant(activity)) {
    VLOG_WARN(kTarget, "teams: tenant not in allowlist",
              log::kv("tenant", activity.resolved_tenant_id().value_or("unknown")));
    co_return 403;
  }
  if (!activity.text) co_return 200;
  const std::string_view text = base::text::trim(*activity.text);
  if (text.empty()) co_return 200;
  // Validation has already ensured that the field is present, so this catches an empty URL that
  // matched an equally empty claim. Publishing it would produce an event that could not be
  // answered.
  if (activity.service_url.value_or("").empty()) {
    VLOG_WARN(kTarget, "teams: activity missing service_url, cannot route replies");
    co_return 200;
  }
  co_await publish(*state, *adapter, activity, std::string(text));
  co_return 200;
}

void mount_webhook(http::Router& router, std::shared_ptr<const lib::AppState> state) {
  // The path is copied out first because the lambda's capture moves state away, and the order in
  // which call arguments are evaluated is not fixed.
  const std::string path = state->teams_webhook_path;
  router.post(path, [state = std::move(state)](http::ServerRequest req) -> boost::asio::awaitable<http::ServerResponse> {
    if (state->is_shutting_down()) co_return http::ServerResponse::text(503, "shutting down");
    if (!base::text::is_valid_utf8(req.body)) co_return http::ServerResponse::empty(400);
    const int status = co_await webhook(state, std::move(req.headers), std::move(req.body));
    co_return http::ServerResponse::empty(status);
  });
}

}  // namespace velmar::gateway::adapters::teams
