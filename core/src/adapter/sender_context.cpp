/*
 * Builds the JSON record of a message's sender by inserting the keys one after another, an order
 * that boost::json objects keep and to_json therefore writes out; an unset optional adds no key.
 */
#include "core/src/adapter/sender_context.hpp"

#include <boost/json/serialize.hpp>

namespace velmar::core::adapter {

boost::json::object SenderContext::to_json_object() const {
  boost::json::object o;
  o["schema"] = schema;
  o["sender_id"] = sender_id;
  o["sender_name"] = sender_name;
  o["display_name"] = display_name;
  o["channel"] = channel;
  o["channel_id"] = channel_id;
  if (thread_id) o["thread_id"] = *thread_id;
  o["is_bot"] = is_bot;
  if (timestamp) o["timestamp"] = *timestamp;
  if (message_id) o["message_id"] = *message_id;
  if (receiver_id) o["receiver_id"] = *receiver_id;
  return o;
}

std::string SenderContext::to_json() const { return boost::json::serialize(to_json_object()); }

}  // namespace velmar::core::adapter
