/*
 * Overwrites the application's command sets, globally or for one guild, and asks Discord where the
 * gateway is. The command calls need a nonzero application id in the client, so set_application_id
 * must run first; the gateway call does not use it and may come earlier.
 */
#include <boost/json.hpp>

#include "core/src/discord/ids.hpp"
#include "core/src/discord/rest_api.hpp"

namespace velmar::core::discord::api {

namespace {
// Called inside the coroutine bodies, so the throw reaches the caller when it awaits the task,
// before a request is built.
std::uint64_t known_application(const RestClient& rest) {
  const auto app = rest.application_id();
  if (app == 0) throw RestError("Discord API request failed: the application id is not known yet", 0, 0);
  return app;
}
}  // namespace

Task<void> bulk_overwrite_global_commands(RestClient& rest, boost::json::array commands) {
  const auto app = known_application(rest);
  RestRequest r;
  r.method = "PUT";
  r.route = "/applications/{application_id}/commands";
  r.path = "/applications/" + id_text(app) + "/commands";
  r.json = std::move(commands);
  co_await rest.call(std::move(r));
}

Task<void> bulk_overwrite_guild_commands(RestClient& rest, std::uint64_t guild_id, boost::json::array commands) {
  const auto app = known_application(rest);
  RestRequest r;
  r.method = "PUT";
  r.route = "/applications/{application_id}/guilds/{guild_id}/commands";
  // Each guild has its own count under the learnt bucket; the global call leaves major empty and
  // uses one.
  r.major = id_text(guild_id);
  r.path = "/applications/" + id_text(app) + "/guilds/" + r.major + "/commands";
  r.json = std::move(commands);
  co_await rest.call(std::move(r));
}

Task<GatewayBot> get_gateway_bot(RestClient& rest) {
  RestRequest r;
  r.route = "/gateway/bot";
  r.path = "/gateway/bot";
  auto resp = co_await rest.call(std::move(r));
  GatewayBot out;
  const auto* o = resp.body.if_object();
  const auto* url = o ? o->if_contains("url") : nullptr;
  if (!url || !url->is_string()) {
    throw RestError("Discord API response could not be decoded: no gateway url", resp.status, 0);
  }
  out.url = std::string(url->as_string());
  // The url is required, but the limits are optional: a missing or non-integer value keeps its
  // default, 1 remaining and 0 ms.
  if (const auto* ssl = o->if_contains("session_start_limit"); ssl && ssl->is_object()) {
    const auto& s = ssl->as_object();
    if (const auto* rem = s.if_contains("remaining"); rem && rem->is_int64()) out.remaining = rem->as_int64();
    if (const auto* ra = s.if_contains("reset_after"); ra && ra->is_int64()) out.reset_after_ms = ra->as_int64();
  }
  co_return out;
}

}  // namespace velmar::core::discord::api
