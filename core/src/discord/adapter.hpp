// DiscordAdapter: ChatAdapter over the process's Discord REST client. It keeps
// no state of its own besides the client and the roles an answer may ping.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/src/chat/chat_adapter.hpp"
#include "core/src/discord/rest_client.hpp"

namespace velmar::core::discord {

inline constexpr std::size_t kMessageLimit = 2000;
inline constexpr std::size_t kMaxAllowedRoles = 100;

// The roles an answer may notify: ascending, at most the first 100.
std::vector<std::string> allowed_role_list(const std::set<std::uint64_t>& role_ids);

// {"parse":["users"],"roles":[...]} (+ "replied_user": true for a reply).
boost::json::object answer_mentions(const std::vector<std::string>& roles, bool reply);
// {"parse":[]}: nobody is notified.
boost::json::object no_mentions();

class DiscordAdapter final : public chat::ChatAdapter {
 public:
  DiscordAdapter(RestClientPtr rest, std::vector<std::string> allowed_roles)
      : rest_(std::move(rest)), roles_(std::move(allowed_roles)) {}

  std::string platform() const override { return "discord"; }
  std::size_t message_limit() const override { return kMessageLimit; }
  chat::Task<chat::MessageRef> send_message(const chat::ChannelRef& channel, std::string_view text) override;
  chat::Task<chat::ChannelRef> create_thread(const chat::ChannelRef& channel, const chat::MessageRef& trigger,
                                             std::string_view thread_name) override;
  chat::Task<void> add_reaction(const chat::MessageRef& message, std::string_view emoji) override;
  chat::Task<void> remove_reaction(const chat::MessageRef& message, std::string_view emoji) override;
  chat::Task<void> edit_message(const chat::MessageRef& message, std::string_view text) override;
  chat::Task<chat::MessageRef> send_message_with_reply(const chat::ChannelRef& channel, std::string_view text,
                                                       std::string_view reply_to_id) override;
  chat::Task<std::string> rename_thread(const chat::ChannelRef& channel, std::string_view name) override;
  bool supports_thread_rename() const override { return true; }
  chat::Task<void> delete_message(const chat::MessageRef& message) override;
  bool use_streaming(bool other_bot_present) const override { return !other_bot_present; }

  const RestClientPtr& rest() const noexcept { return rest_; }
  const std::vector<std::string>& allowed_roles() const noexcept { return roles_; }

 private:
  RestClientPtr rest_;
  std::vector<std::string> roles_;
};

// The channel a reference writes to: thread_id when present, else channel_id.
std::uint64_t target_channel(const chat::ChannelRef& channel);

}  // namespace velmar::core::discord
