// The Discord REST endpoints this subsystem uses, one small function each,
// grouped by file (channels, messages, reactions, threads, users, guilds,
// application commands, interactions and webhooks, gateway). Every one goes
// through RestClient::call and throws RestError.
//
// Callers build bodies in named variables before the call (see the g++ 12
// coroutine notes in docs/ARCHITECTURE.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/src/discord/model.hpp"
#include "core/src/discord/rest_client.hpp"

namespace velmar::core::discord::api {

// Channels.
Task<Channel> get_channel(RestClient& rest, std::uint64_t channel_id);
Task<Channel> modify_channel(RestClient& rest, std::uint64_t channel_id, boost::json::object body);

// Messages.
Task<Message> create_message(RestClient& rest, std::uint64_t channel_id, boost::json::object body);
Task<void> edit_message(RestClient& rest, std::uint64_t channel_id, std::uint64_t message_id, boost::json::object body);
Task<void> delete_message(RestClient& rest, std::uint64_t channel_id, std::uint64_t message_id);
Task<Message> get_channel_message(RestClient& rest, std::uint64_t channel_id, std::uint64_t message_id);
// Newest first, at most `limit` (1 to 100); `before` pages back.
Task<std::vector<Message>> get_channel_messages(RestClient& rest, std::uint64_t channel_id, int limit,
                                                std::optional<std::uint64_t> before);

// Reactions (Unicode emoji only; the text is percent-encoded into the path).
Task<void> create_reaction(RestClient& rest, std::uint64_t channel_id, std::uint64_t message_id, std::string emoji);
Task<void> delete_own_reaction(RestClient& rest, std::uint64_t channel_id, std::uint64_t message_id, std::string emoji);

// Threads.
Task<Channel> start_thread_from_message(RestClient& rest, std::uint64_t channel_id, std::uint64_t message_id,
                                        boost::json::object body);

// Users and guilds.
Task<User> get_user(RestClient& rest, std::uint64_t user_id);
Task<boost::json::array> get_guild_roles(RestClient& rest, std::uint64_t guild_id);

// Application commands. Throw RestError (status 0) while the application id is unknown.
Task<void> bulk_overwrite_global_commands(RestClient& rest, boost::json::array commands);
Task<void> bulk_overwrite_guild_commands(RestClient& rest, std::uint64_t guild_id, boost::json::array commands);

// Interactions and webhooks. The token is only ever part of the path.
Task<void> create_interaction_response(RestClient& rest, std::uint64_t interaction_id, std::string token,
                                       boost::json::object body);
Task<void> edit_original_response(RestClient& rest, std::uint64_t application_id, std::string token,
                                  boost::json::object body);
Task<void> create_followup(RestClient& rest, std::uint64_t application_id, std::string token, boost::json::object body);
// A follow-up with one text file: "payload_json" and "files[0]".
Task<void> create_followup_with_file(RestClient& rest, std::uint64_t application_id, std::string token,
                                     boost::json::object payload, std::string filename, std::string content);

// Gateway.
struct GatewayBot {
  std::string url;
  std::int64_t remaining = 1;
  std::int64_t reset_after_ms = 0;
};
Task<GatewayBot> get_gateway_bot(RestClient& rest);

}  // namespace velmar::core::discord::api
