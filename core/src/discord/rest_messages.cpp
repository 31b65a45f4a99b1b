/*
 * Creates, edits, deletes and reads channel messages, and adds or removes the bot's own reactions.
 * Each function gives message_request the real tail of the path and the matching tail of the
 * template, adds a body or query where needed, and awaits call. Those that return void drop the
 * body, though call still throws if a 2xx body is not JSON.
 */
#include <boost/json.hpp>

#include "base/text/uri.hpp"
#include "core/src/discord/ids.hpp"
#include "core/src/discord/rest_api.hpp"

namespace velmar::core::discord::api {

namespace {
// Both suffixes must describe the same path: message 9 in channel 5 gives "/channels/5/messages/9"
// under the route "/channels/{channel_id}/messages/{message_id}". A real id in the route would
// make each message a route of its own, and a limit learnt from one would not hold back the next.
RestRequest message_request(std::string method, std::uint64_t channel_id, std::string suffix, std::string route_suffix) {
  RestRequest r;
  r.method = std::move(method);
  r.major = id_text(channel_id);
  r.route = "/channels/{channel_id}/messages" + route_suffix;
  r.path = "/channels/" + r.major + "/messages" + suffix;
  return r;
}
}  // namespace

Task<Message> create_message(RestClient& rest, std::uint64_t channel_id, boost::json::object body) {
  auto r = message_request("POST", channel_id, "", "");
  r.json = std::move(body);
  auto resp = co_await rest.call(std::move(r));
  co_return decode_message(resp.body);
}

Task<void> edit_message(RestClient& rest, std::uint64_t channel_id, std::uint64_t message_id, boost::json::object body) {
  auto r = message_request("PATCH", channel_id, "/" + id_text(message_id), "/{message_id}");
  r.json = std::move(body);
  co_await rest.call(std::move(r));
}

Task<void> delete_message(RestClient& rest, std::uint64_t channel_id, std::uint64_t message_id) {
  auto r = message_request("DELETE", channel_id, "/" + id_text(message_id), "/{message_id}");
  co_await rest.call(std::move(r));
}

Task<Message> get_channel_message(RestClient& rest, std::uint64_t channel_id, std::uint64_t message_id) {
  auto r = message_request("GET", channel_id, "/" + id_text(message_id), "/{message_id}");
  auto resp = co_await rest.call(std::move(r));
  co_return decode_message(resp.body);
}

Task<std::vector<Message>> get_channel_messages(RestClient& rest, std::uint64_t channel_id, int limit,
                                                std::optional<std::uint64_t> before) {
  auto r = message_request("GET", channel_id, "", "");
  // With limit 50 and before 123, call appends "?limit=50&before=123".
  r.query.emplace_back("limit", std::to_string(limit));
  if (before) r.query.emplace_back("before", id_text(*before));
  auto resp = co_await rest.call(std::move(r));
  std::vector<Message> out;
  // An empty array gives an empty vector; any other JSON type, including the null of an empty
  // body, is an error.
  if (const auto* a = resp.body.if_array()) {
    for (const auto& m : *a) out.push_back(decode_message(m));
  } else {
    throw RestError("Discord API response could not be decoded: expected an array of messages", resp.status, 0);
  }
  co_return out;
}

namespace {

// The bot's own reaction on a message, the emoji as one path segment.
std::string own_reaction_path(std::uint64_t message_id, std::string_view emoji) {
  // Encoded here because call encodes only the query and uses the path as it stands. A thumbs-up
  // becomes %F0%9F%91%8D.
  return "/" + id_text(message_id) + "/reactions/" + base::text::uri_encode(emoji, false) + "/@me";
}

}  // namespace

Task<void> create_reaction(RestClient& rest, std::uint64_t channel_id, std::uint64_t message_id, std::string emoji) {
  auto r = message_request("PUT", channel_id, own_reaction_path(message_id, emoji), "/{message_id}/reactions/{emoji}/@me");
  co_await rest.call(std::move(r));
}

Task<void> delete_own_reaction(RestClient& rest, std::uint64_t channel_id, std::uint64_t message_id, std::string emoji) {
  auto r = message_request("DELETE", channel_id, own_reaction_path(message_id, emoji), "/{message_id}/reactions/{emoji}/@me");
  co_await rest.call(std::move(r));
}

}  // namespace velmar::core::discord::api
