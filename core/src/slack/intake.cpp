#include "core/src/slack/intake.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "core/src/acp/protocol.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/adapter/sender_context.hpp"
#include "core/src/chat/thread_registry.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/src/slack/json_util.hpp"
#include "core/src/trust/timestamp.hpp"

namespace velmar::core::slack {

namespace json = boost::json;
using base::log::kv;

bool is_dm_channel(std::string_view channel_id) { return !channel_id.empty() && channel_id.front() == 'D'; }

bool text_mentions_uid(std::string_view text, std::string_view uid) {
  const std::string prefix = "<@" + std::string(uid);
  for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    const std::size_t next = at + prefix.size();
    if (next < text.size() && (text[next] == '>' || text[next] == '|')) return true;
  }
  return false;
}

std::string resolve_slack_mentions(std::string_view text, const std::optional<std::string>& bot_user_id) {
  if (!bot_user_id) return std::string(base::text::trim(text));
  const std::string prefix = "<@" + *bot_user_id;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = text.find(prefix, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    const std::size_t next = at + prefix.size();
    if (next < text.size() && text[next] == '>') {
      pos = next + 1;
      continue;
    }
    if (next < text.size() && text[next] == '|') {
      const std::size_t close = text.find('>', next + 1);
      if (close != std::string_view::npos) {
        pos = close + 1;
        continue;
      }
    }
    out.append(prefix);
    pos = next;
  }
  out.append(text.substr(pos));
  return std::string(base::text::trim(out));
}

std::string strip_mime_params(std::string_view mime) {
  return std::string(base::text::trim(mime.substr(0, mime.find(';'))));
}

std::string slack_file_download_url(const json::object& file) {
  if (const auto* u = detail::str(file, "url_private_download")) return std::string(*u);
  if (const auto* u = detail::str(file, "url_private")) return std::string(*u);
  return {};
}

std::string sanitize_slack_filename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '`': out += '\''; break;
      case '<': out += '('; break;
      case '>': out += ')'; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool is_downloadable_file_url(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  const std::string scheme = ascii_lower(std::string(u->scheme()));
  return (scheme == "http" || scheme == "https") && !u->encoded_host().empty();
}

bool slack_file_url_gets_token(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || ascii_lower(std::string(u->scheme())) != "https") return false;
  if (u->host_type() != boost::urls::host_type::name) return false;
  const std::string host = ascii_lower(std::string(u->encoded_host()));
  constexpr std::string_view kDomain = "slack.com";
  return host == kDomain || (host.size() > kDomain.size() && host.ends_with(kDomain) &&
                             host[host.size() - kDomain.size() - 1] == '.');
}

namespace {

chat::ChannelRef slack_ref(std::string channel_id, std::optional<std::string> thread_id) {
  chat::ChannelRef c;
  c.platform = "slack";
  c.channel_id = std::move(channel_id);
  c.thread_id = std::move(thread_id);
  return c;
}

std::string sender_json(const adapter::SenderContext& ctx) {
  json::object o = ctx.to_json_object();
  if (auto it = o.find("thread_id"); it != o.end()) {
    json::value v = it->value();
    o.erase(it);
    o["thread_ts"] = std::move(v);
  }
  return acp::to_sorted_json(json::value(std::move(o)));
}

}  // namespace

Task<void> handle_message(MessageInputs in) {
  const json::value& ev = in.event;
  const SlackSettings& settings = *in.services.settings;
  SlackAdapter& slack = *in.services.adapter;

  // 1-4. The fields; a malformed event is dropped silently.
  const auto* channel = detail::str(ev, "channel");
  if (!channel) co_return;
  const std::string channel_id(*channel);
  const auto* user = detail::str(ev, "user");
  const auto* bot_id = detail::str(ev, "bot_id");
  if (!user && !bot_id) co_return;
  const std::string sender_id(user ? *user : *bot_id);
  const auto* subtype = detail::str(ev, "subtype");
  const bool is_bot = bot_id || (subtype && *subtype == "bot_message");
  const auto* text_field = detail::str(ev, "text");
  if (!text_field) co_return;
  const auto* ts_field = detail::str(ev, "ts");
  if (!ts_field) co_return;
  const std::string ts(*ts_field);
  std::optional<std::string> thread_ts;
  if (const auto* t = detail::str(ev, "thread_ts")) thread_ts = std::string(*t);

  chat::MessageRef trigger;
  trigger.channel = slack_ref(channel_id, thread_ts);
  trigger.message_id = ts;

  // 5. The channel allow-list, for bots and people alike.
  if (!settings.allow_all_channels && !settings.allowed_channels.contains(channel_id)) co_return;

  std::optional<chat::StreamRecipient> recipient;
  if (!is_bot) {
    // 6. The user allow-list.
    if (!settings.allow_all_users && !settings.allowed_users.contains(sender_id)) {
      VLOG_INFO(kLogTarget, "denied Slack user, ignoring", kv("user_id", sender_id));
      try {
        co_await slack.add_reaction(trigger, "\U0001F6AB");
      } catch (const base::Error&) {
      }
      co_return;
    }
    // 7. The trust gate.
    const auto decision = in.services.router->gate_incoming("slack", channel_id, is_dm_channel(channel_id), sender_id);
    if (decision != trust::Decision::Allow) {
      VLOG_INFO(kLogTarget, "slack message denied by trust gate", kv("user_id", sender_id), kv("channel", channel_id),
                kv("decision", trust::name_of(decision)));
      co_return;
    }
    if (in.team_id.empty()) VLOG_WARN(kLogTarget, "empty team_id; chat.startStream will degrade to post+edit");
    recipient = chat::StreamRecipient{sender_id, in.team_id};
  }

  // 8-10. The bot's own mention goes; nothing left and no files: nothing to do.
  const auto bot_uid = co_await slack.get_bot_user_id();
  const std::string text = resolve_slack_mentions(*text_field, bot_uid);
  const auto* files = detail::arr(ev, "files");
  const bool has_files = files && !files->empty();
  if (!has_files && text.empty()) co_return;

  const chat::ChannelRef reply = slack_ref(channel_id, thread_ts ? *thread_ts : ts);

  // Files, one after another in array order.
  std::vector<acp::ContentBlock> extra_blocks;
  if (files) {
    for (const auto& f : *files) {
      const auto* file = f.if_object();
      if (!file) continue;
      const std::string mime = strip_mime_params(detail::str_or(*file, "mimetype", ""));
      const std::string name = detail::str_or(*file, "name", "file");
      const std::string url = slack_file_download_url(*file);
      if (url.empty() || !is_downloadable_file_url(url)) continue;
      if (mime.starts_with("audio/") && !settings.stt.enabled) {
        VLOG_DEBUG(kLogTarget, "skipping audio attachment (STT disabled)", kv("filename", name));
        try {
          co_await slack.add_reaction(trigger, "\U0001F3A4");
        } catch (const base::Error&) {
        }
        continue;
      }
      // The media operations (transcripts, text files, images, the file
      // store) take the file from here, with the bot token only for
      // slack_file_url_gets_token(url); this build has none of them.
      VLOG_DEBUG(kLogTarget, "file attachment skipped: no media support in this build", kv("filename", name));
    }
  }

  // Name, sender context, multibot flag.
  const std::string name = co_await slack.resolve_user_name(sender_id);
  adapter::SenderContext ctx;
  ctx.sender_id = sender_id;
  ctx.sender_name = name;
  ctx.display_name = name;
  ctx.channel = "slack";
  ctx.channel_id = channel_id;
  ctx.thread_id = thread_ts;
  ctx.is_bot = is_bot;
  ctx.timestamp = trust::slack_ts_to_iso8601(ts);
  ctx.message_id = ts;
  ctx.receiver_id = bot_uid;
  const bool multibot = co_await slack.is_multibot_thread(*reply.thread_id);

  // Submission.
  auto& dispatcher = *in.services.dispatcher;
  std::string key = dispatcher.key("slack", *reply.thread_id, sender_id);
  dispatch::BufferedMessage msg;
  msg.sender_json = sender_json(ctx);
  msg.sender_name = name;
  msg.estimated_tokens = dispatch::estimate_tokens(text, extra_blocks);
  msg.text = text;
  msg.extra_blocks = std::move(extra_blocks);
  msg.trigger = trigger;
  msg.stream_recipient = std::move(recipient);
  msg.other_bot_present = multibot;
  msg.arrived_at = slack.clock().now_steady();
  if (in.services.thread_registry) in.services.thread_registry->register_thread(*reply.thread_id, "slack");
  chat::ChatAdapterPtr as_chat = in.services.adapter;
  std::optional<std::string> submit_error;
  try {
    co_await dispatcher.submit(std::move(key), reply, std::move(as_chat), std::move(msg));
  } catch (const base::Error& e) {
    submit_error = e.message();
  }
  if (submit_error) VLOG_ERROR(kLogTarget, fmt::format("Slack dispatcher submit error: {}", *submit_error));
}

}  // namespace velmar::core::slack
