#include "core/src/discord/adapter.hpp"

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "core/src/discord/ids.hpp"
#include "core/src/discord/rest_api.hpp"

namespace velmar::core::discord {

namespace json = boost::json;
using base::log::kv;

std::vector<std::string> allowed_role_list(const std::set<std::uint64_t>& role_ids) {
  std::vector<std::string> out;
  for (auto id : role_ids) {
    if (out.size() == kMaxAllowedRoles) break;
    out.push_back(id_text(id));
  }
  return out;
}

json::object answer_mentions(const std::vector<std::string>& roles, bool reply) {
  json::array r;
  for (const auto& id : roles) r.emplace_back(id);
  json::object o{{"parse", json::array{"users"}}, {"roles", std::move(r)}};
  if (reply) o["replied_user"] = true;
  return o;
}

json::object no_mentions() { return json::object{{"parse", json::array{}}}; }

std::uint64_t target_channel(const chat::ChannelRef& channel) {
  return parse_id(channel.thread_id ? *channel.thread_id : channel.channel_id);
}

chat::Task<chat::MessageRef> DiscordAdapter::send_message(const chat::ChannelRef& channel, std::string_view text) {
  const auto target = target_channel(channel);
  json::object body{{"content", text}, {"allowed_mentions", answer_mentions(roles_, false)}};
  auto msg = co_await api::create_message(*rest_, target, std::move(body));
  co_return chat::MessageRef{channel, id_text(msg.id)};
}

chat::Task<chat::MessageRef> DiscordAdapter::send_message_with_reply(const chat::ChannelRef& channel,
                                                                     std::string_view text,
                                                                     std::string_view reply_to_id) {
  const auto target = target_channel(channel);
  const auto reply = try_parse_id(reply_to_id);
  if (reply != 0) {
    json::object ref{{"type", 0}, {"message_id", id_text(reply)}, {"channel_id", id_text(target)}};
    json::object body{{"content", text},
                      {"message_reference", std::move(ref)},
                      {"allowed_mentions", answer_mentions(roles_, true)}};
    std::optional<std::string> failure;
    try {
      auto msg = co_await api::create_message(*rest_, target, std::move(body));
      co_return chat::MessageRef{channel, id_text(msg.id)};
    } catch (const RestError& e) {
      failure = e.message();
    }
    VLOG_WARN(kLogTarget, "reply_to failed, falling back to plain send", kv("error", *failure),
              kv("reply_to", std::string(reply_to_id)));
  }
  auto plain = co_await send_message(channel, text);
  co_return plain;
}

chat::Task<void> DiscordAdapter::edit_message(const chat::MessageRef& message, std::string_view text) {
  const auto target = target_channel(message.channel);
  const auto id = parse_id(message.message_id);
  json::object body{{"content", text}, {"allowed_mentions", answer_mentions(roles_, false)}};
  co_await api::edit_message(*rest_, target, id, std::move(body));
}

chat::Task<void> DiscordAdapter::delete_message(const chat::MessageRef& message) {
  const auto target = target_channel(message.channel);
  const auto id = parse_id(message.message_id);
  co_await api::delete_message(*rest_, target, id);
}

chat::Task<void> DiscordAdapter::add_reaction(const chat::MessageRef& message, std::string_view emoji) {
  const auto target = target_channel(message.channel);
  const auto id = parse_id(message.message_id);
  std::string e(emoji);
  co_await api::create_reaction(*rest_, target, id, std::move(e));
}

chat::Task<void> DiscordAdapter::remove_reaction(const chat::MessageRef& message, std::string_view emoji) {
  const auto target = target_channel(message.channel);
  const auto id = parse_id(message.message_id);
  std::string e(emoji);
  co_await api::delete_own_reaction(*rest_, target, id, std::move(e));
}

chat::Task<chat::ChannelRef> DiscordAdapter::create_thread(const chat::ChannelRef& channel,
                                                           const chat::MessageRef& trigger,
                                                           std::string_view thread_name) {
  const auto parent = parse_id(channel.channel_id);
  const auto message = parse_id(trigger.message_id);
  json::object body{{"name", thread_name}, {"auto_archive_duration", 1440}};
  auto thread = co_await api::start_thread_from_message(*rest_, parent, message, std::move(body));
  chat::ChannelRef out;
  out.platform = "discord";
  out.channel_id = id_text(thread.id);
  out.parent_id = channel.channel_id;
  co_return out;
}

chat::Task<std::string> DiscordAdapter::rename_thread(const chat::ChannelRef& channel, std::string_view name) {
  const auto target = target_channel(channel);
  // The first 100 scalar values, no marker.
  std::size_t count = 0, cut = name.size();
  for (std::size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (count == 100) {
      cut = i;
      break;
    }
    ++count;
  }
  std::string applied(name.substr(0, cut));
  json::object body{{"name", applied}};
  co_await api::modify_channel(*rest_, target, std::move(body));
  co_return applied;
}

}  // namespace velmar::core::discord
