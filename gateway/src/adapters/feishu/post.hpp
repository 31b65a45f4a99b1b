// Feishu "post" (rich-text) messages: the rendering of a reply's Markdown
// into a post document, and the three message requests, a new post (into a
// chat or as a reply), the replacement of a message's content, and its
// recall. Each makes at most one request and never retries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/log/redact.hpp"
#include "gateway/src/adapters/feishu_card/cardkit.hpp"

namespace velmar::gateway::adapters::feishu {

class FeishuAdapter;

// {"zh_cn":{"content":[paragraph…]}}: one paragraph per line, fenced code
// blocks as code-block elements, inline links as link elements, the markers
// of emphasis, strikethrough and inline code removed with their text kept,
// everything else literal. Each line is resolved in one pass (the closers
// each opener needs are found by cursors that only move forward), so a line
// of 100,000 markers costs linear time.
boost::json::object markdown_to_post(std::string_view text);

// The adapter's client, API base and request limits.
feishu_card::OpenApi open_api(const FeishuAdapter& adapter);

// Posts the rendered text as a reply to `reply_to` when given, else into the
// chat; the new message's id, or nothing (every failure is logged here).
boost::asio::awaitable<std::optional<std::string>> send_post_message(const feishu_card::OpenApi& api,
                                                                     const base::log::Secret& token,
                                                                     std::string_view chat_id,
                                                                     const std::optional<std::string>& reply_to,
                                                                     std::string_view text);

struct EditOutcome {
  enum class Kind { Edited, CapReached, Failed };
  Kind kind = Kind::Edited;
  std::string error;  // Failed only

  static EditOutcome edited() { return {}; }
  static EditOutcome cap_reached() { return {Kind::CapReached, {}}; }
  static EditOutcome failed(std::string error) { return {Kind::Failed, std::move(error)}; }
  friend bool operator==(const EditOutcome&, const EditOutcome&) = default;
};

// Replaces the message's content with the rendered text, unless the edit
// count says it is capped; counts the edit when it takes effect and marks
// the message capped on Feishu's edit-limit answer.
boost::asio::awaitable<EditOutcome> edit_feishu_message(const FeishuAdapter& adapter, const std::string& message_id,
                                                        std::string_view text);

// Recalls the message; nullopt on success, else the error text.
boost::asio::awaitable<std::optional<std::string>> delete_feishu_message(const FeishuAdapter& adapter,
                                                                         const std::string& message_id);

}  // namespace velmar::gateway::adapters::feishu
