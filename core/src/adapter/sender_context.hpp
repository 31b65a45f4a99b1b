// Who wrote a message, as the agent is told: the record the platform adapters
// and the cron firing build, and its JSON form "velmar.sender.v1".
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace velmar::core::adapter {

inline constexpr std::string_view kSenderSchema = "velmar.sender.v1";

struct SenderContext {
  std::string schema{kSenderSchema};
  std::string sender_id;
  std::string sender_name;
  std::string display_name;
  std::string channel;  // the platform name
  std::string channel_id;
  std::optional<std::string> thread_id;
  bool is_bot = false;
  std::optional<std::string> timestamp;  // RFC 3339, UTC
  std::optional<std::string> message_id;
  std::optional<std::string> receiver_id;

  // Keys in declaration order; absent optionals are left out, never null.
  boost::json::object to_json_object() const;
  // Compact JSON text of to_json_object(), keys in declaration order.
  std::string to_json() const;

  friend bool operator==(const SenderContext&, const SenderContext&) = default;
};

}  // namespace velmar::core::adapter
