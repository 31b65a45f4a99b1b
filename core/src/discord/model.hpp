// The records of Discord's JSON that the handler reads. Decoding is lenient:
// unknown fields are ignored, a field of the wrong type counts as absent, and
// ids are snowflake strings read with the id rule (a bad one reads as 0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace velmar::core::discord {

struct User {
  std::uint64_t id = 0;
  std::string username;
  std::optional<std::string> global_name;
  bool bot = false;
};

struct Member {
  std::optional<std::string> nick;
  std::optional<User> user;
  std::optional<std::uint64_t> permissions;  // interactions only
};

// Channel types Discord documents.
inline constexpr int kChannelDm = 1;
inline constexpr int kChannelGroupDm = 3;

struct Channel {
  std::uint64_t id = 0;
  int type = 0;
  std::optional<std::uint64_t> guild_id;
  std::optional<std::uint64_t> parent_id;
  std::optional<std::uint64_t> owner_id;
  std::optional<std::string> name;
  bool has_thread_metadata = false;
  bool is_private() const noexcept { return type == kChannelDm || type == kChannelGroupDm; }
};

struct Attachment {
  std::uint64_t id = 0;
  std::string filename;
  std::string url;
  std::optional<std::string> content_type;
  std::uint64_t size = 0;
};

struct Message {
  std::uint64_t id = 0;
  std::uint64_t channel_id = 0;
  std::optional<std::uint64_t> guild_id;
  User author;
  std::optional<Member> member;
  std::string content;
  int type = 0;
  std::vector<std::uint64_t> mentions;       // user ids
  std::vector<std::uint64_t> mention_roles;  // role ids
  std::vector<Attachment> attachments;
  std::string timestamp;
  std::optional<Channel> thread;  // the thread started from this message
};

struct Emoji {
  std::optional<std::uint64_t> id;  // present for a custom emoji
  std::optional<std::string> name;
};

struct ReactionEvent {
  std::optional<std::uint64_t> user_id;
  std::uint64_t channel_id = 0;
  std::uint64_t message_id = 0;
  std::optional<std::uint64_t> guild_id;
  std::optional<Member> member;
  Emoji emoji;
  std::optional<std::uint64_t> message_author_id;
};

struct CommandOption {
  std::string name;
  boost::json::value value;
};

inline constexpr int kInteractionCommand = 2;
inline constexpr int kInteractionComponent = 3;

struct Interaction {
  std::uint64_t id = 0;
  std::uint64_t application_id = 0;
  int type = 0;
  std::string token;
  std::optional<std::uint64_t> guild_id;
  std::uint64_t channel_id = 0;
  std::optional<Channel> channel;
  std::optional<Member> member;
  std::optional<User> user;  // outside a guild
  // Command data.
  std::string command_name;
  std::vector<CommandOption> options;
  // Component data.
  std::string custom_id;
  std::vector<std::string> values;
  // The largest attachment a reply to this interaction may carry, in bytes.
  std::uint32_t attachment_size_limit = 0;

  // The invoking user: the member's user in a guild, else `user`.
  User invoker() const;
};

struct ReadyEvent {
  User user;
  std::string session_id;
  std::string resume_gateway_url;
  std::uint64_t application_id = 0;
  std::vector<std::uint64_t> guild_ids;
};

User decode_user(const boost::json::value& v);
Member decode_member(const boost::json::value& v);
Channel decode_channel(const boost::json::value& v);
Message decode_message(const boost::json::value& v);
ReactionEvent decode_reaction(const boost::json::value& v);
Interaction decode_interaction(const boost::json::value& v);
ReadyEvent decode_ready(const boost::json::value& v);

// The heartbeat interval of a HELLO's data: 41250 ms when it names none;
// nullopt (the frame does not decode) for a value that is not an integer
// from 1 to kMaxHeartbeatMs, whatever a JSON number may hold.
inline constexpr std::int64_t kDefaultHeartbeatMs = 41250;
inline constexpr std::int64_t kMaxHeartbeatMs = 2147483647;
std::optional<std::int64_t> decode_heartbeat_interval(const boost::json::value& d);

// The creation time of a snowflake, "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string snowflake_time(std::uint64_t id);

}  // namespace velmar::core::discord
