/*
 * Fetches a user, or the roles of a guild, from Discord's REST API; each takes one awaited call
 * and hands over the response body.
 */
#include <boost/json.hpp>

#include "core/src/discord/ids.hpp"
#include "core/src/discord/rest_api.hpp"

namespace velmar::core::discord::api {

Task<User> get_user(RestClient& rest, std::uint64_t user_id) {
  RestRequest r;
  r.route = "/users/{user_id}";
  r.path = "/users/" + id_text(user_id);
  auto resp = co_await rest.call(std::move(r));
  co_return decode_user(resp.body);
}

Task<boost::json::array> get_guild_roles(RestClient& rest, std::uint64_t guild_id) {
  RestRequest r;
  r.route = "/guilds/{guild_id}/roles";
  r.major = id_text(guild_id);
  r.path = "/guilds/" + r.major + "/roles";
  auto resp = co_await rest.call(std::move(r));
  // Tested before as_array(), so a body of another shape surfaces as RestError and not as Boost's
  // own exception.
  if (!resp.body.is_array()) throw RestError("Discord API response could not be decoded: expected an array of roles", resp.status, 0);
  co_return resp.body.as_array();
}

}  // namespace velmar::core::discord::api
