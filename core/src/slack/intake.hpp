// The per-message pipeline of an accepted message or mention event: the
// allow-lists, the trust gate, the bot's mention, the files, the sender
// context and the submission to the dispatcher. Plus the small helpers the
// routing and the participation check share.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/src/slack/adapter.hpp"
#include "core/src/slack/context.hpp"

namespace velmar::core::slack {

// Non-empty and starting with "D".
bool is_dm_channel(std::string_view channel_id);
// "<@" uid followed by ">" or "|".
bool text_mentions_uid(std::string_view text, std::string_view uid);
// Drops the bot's own mentions (with or without a label) and trims.
std::string resolve_slack_mentions(std::string_view text, const std::optional<std::string>& bot_user_id);
// The part before the first ";", trimmed.
std::string strip_mime_params(std::string_view mime);
// url_private_download, else url_private, else empty.
std::string slack_file_download_url(const boost::json::object& file);
// "&" → "&amp;", "`" → "'", "<" → "(", ">" → ")".
std::string sanitize_slack_filename(std::string_view name);
// The bot token may go only to https on slack.com or a subdomain (a name,
// never an IP literal).
bool slack_file_url_gets_token(std::string_view url);
// Absolute http(s); anything else is skipped like an empty URL.
bool is_downloadable_file_url(std::string_view url);

struct MessageInputs {
  boost::json::value event;
  std::string team_id;
  SlackServices services;
  base::log::Secret bot_token;
};

// Never fails: every outcome is logged or silent.
Task<void> handle_message(MessageInputs in);

}  // namespace velmar::core::slack
