/*
 * Builds the requests that read a channel, change one and start a thread, and decodes each answer
 * as a Channel. A failure leaves as the RestError that call throws, so decoding sees only 2xx
 * bodies. The client is held by reference and must outlive the await.
 */
#include <boost/json.hpp>

#include "core/src/discord/ids.hpp"
#include "core/src/discord/rest_api.hpp"

namespace velmar::core::discord::api {

Task<Channel> get_channel(RestClient& rest, std::uint64_t channel_id) {
  RestRequest r;
  r.route = "/channels/{channel_id}";
  r.major = id_text(channel_id);
  r.path = "/channels/" + r.major;
  auto resp = co_await rest.call(std::move(r));
  co_return decode_channel(resp.body);
}

Task<Channel> modify_channel(RestClient& rest, std::uint64_t channel_id, boost::json::object body) {
  RestRequest r;
  r.method = "PATCH";
  r.route = "/channels/{channel_id}";
  r.major = id_text(channel_id);
  r.path = "/channels/" + r.major;
  r.json = std::move(body);
  auto resp = co_await rest.call(std::move(r));
  co_return decode_channel(resp.body);
}

Task<Channel> start_thread_from_message(RestClient& rest, std::uint64_t channel_id, std::uint64_t message_id,
                                        boost::json::object body) {
  RestRequest r;
  r.method = "POST";
  r.route = "/channels/{channel_id}/messages/{message_id}/threads";
  // Only the channel is the major value, so threads started from different messages of one channel
  // share a bucket.
  r.major = id_text(channel_id);
  r.path = "/channels/" + r.major + "/messages/" + id_text(message_id) + "/threads";
  r.json = std::move(body);
  auto resp = co_await rest.call(std::move(r));
  co_return decode_channel(resp.body);
}

}  // namespace velmar::core::discord::api
