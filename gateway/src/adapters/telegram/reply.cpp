/*
 * Carries out one reply as Bot API calls. handle_reply picks the operation from the command; the
 * operation builds a JSON body, sends it through call_bot_api and judges the answer itself. A call
 * can fail in two ways, by a thrown TransportError or by an answer that reports failure, and the
 * operations handle both apart. Transport errors are caught close to the call and become a log
 * line, a fallback, an error in a response event, or nothing. The reaction map is the one state
 * that outlives a reply, and it is used under its lock.
 */
#include "gateway/src/adapters/telegram/reply.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "gateway/src/adapters/telegram/log_detail.hpp"
#include "gateway/src/adapters/telegram/text.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::telegram {
namespace {

namespace http = base::http;
namespace json = boost::json;
using base::log::kv;
using detail::kTarget;
using schema::GatewayReply;

// Telegram's limit for the text of one message, counted in characters and not in bytes.
constexpr std::size_t kChunkLimit = 4096;
constexpr std::size_t kRichLimit = 32'768;   // characters of a rich message
constexpr std::size_t kDraftBytes = 32'768;  // bytes of a draft update
constexpr std::size_t kDraftMinBytes = 30;

// POST base/bot{token}/{method} with a JSON body; throws TransportError.
boost::asio::awaitable<lib::JsonAnswer> call_bot_api(const BotApi& api, std::string_view method, const json::object& body) {
  http::Request req;
  req.method = "POST";
  // The token is part of the URL, so the text of a transport error has to pass through call_error
  // before it is logged or returned.
  req.url = api.api_base + "/bot" + api.token.expose() + "/" + std::string(method);
  req.headers.push_back(http::Header{"Content-Type", "application/json"});
  req.body = json::serialize(body);
  req.timeout = api.request_timeout;
  req.max_redirects = 10;
  auto answer = co_await lib::fetch_json_answer(*api.client, std::move(req));
  co_return answer;
}

// Looks at the body alone, not at the HTTP status. No JSON, JSON that is no object, a missing "ok"
// and an "ok" that is no boolean, such as the string "true", all count as failure.
bool ok(const lib::JsonAnswer& a) {
  const auto* obj = a.json ? a.json->if_object() : nullptr;
  const auto* v = obj ? obj->if_contains("ok") : nullptr;
  return v && v->is_bool() && v->get_bool();
}

// Always gives a printable text: an answer without a string under "description" becomes "unknown
// error".
std::string description(const lib::JsonAnswer& a) {
  const auto* obj = a.json ? a.json->if_object() : nullptr;
  const auto* v = obj ? obj->if_contains("description") : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : "unknown error";
}

// A missing thread id is sent as an explicit null; the key stays in the body.
json::value thread_value(const std::optional<std::string>& thread_id) {
  return thread_id ? json::value(*thread_id) : json::value(nullptr);
}

// Without parse_mode Telegram takes the text literally, which is what the second attempt in
// send_chunk relies on.
json::object message_body(const GatewayReply& reply, std::string_view text, bool markdown) {
  json::object body;
  body["chat_id"] = reply.channel.id;
  body["text"] = text;
  body["message_thread_id"] = thread_value(reply.channel.thread_id);
  if (markdown) body["parse_mode"] = "Markdown";
  return body;
}

// The error text of a call: the client's, without the URL.
std::string call_error(const http::TransportError& e) { return lib::error_without_url(e.message()); }

// A rich-message call: nullopt on success, else the client's error text,
// the decoding error's text, or the description.
boost::asio::awaitable<std::optional<std::string>> rich_call(const BotApi& api, std::string_view method,
                                                             const json::object& body) {
  lib::JsonAnswer answer;
  try {
    answer = co_await call_bot_api(api, method, body);
  } catch (const http::TransportError& e) {
    co_return call_error(e);
  }
  // Tested before the other two cases, because description() would replace the decoding error with
  // "unknown error".
  if (!answer.json) co_return answer.not_json;
  if (ok(answer)) co_return std::nullopt;
  co_return description(answer);
}

// Makes at most two attempts, first as Markdown and then as plain text. A transport error ends the
// chunk at once: the message may already have arrived, and sending it again could post it twice.
boost::asio::awaitable<void> send_chunk(const BotApi& api, const GatewayReply& reply, const std::string& chunk) {
  lib::JsonAnswer answer;
  try {
    const json::object body = message_body(reply, chunk, true);
    answer = co_await call_bot_api(api, "sendMessage", body);
  } catch (const http::TransportError& e) {
    VLOG_ERROR(kTarget, fmt::format("telegram send error: {}", call_error(e)));
    co_return;
  }
  if (ok(answer)) co_return;
  const std::string failure = description(answer);
  // Only a complaint about the markup is worth a second try, since the plain request differs from
  // the first in nothing but the missing parse_mode.
  if (!is_markdown_parse_error(failure)) {
    VLOG_ERROR(kTarget, fmt::format("telegram send failed: {}", failure));
    co_return;
  }
  VLOG_WARN(kTarget, fmt::format("Markdown send failed: {}, retrying as plain text", failure));
  try {
    const json::object plain = message_body(reply, chunk, false);
    answer = co_await call_bot_api(api, "sendMessage", plain);
  } catch (const http::TransportError& e) {
    VLOG_ERROR(kTarget, fmt::format("telegram plain-text send error: {}", call_error(e)));
    co_return;
  }
  if (!ok(answer)) VLOG_ERROR(kTarget, fmt::format("telegram plain-text retry failed: {}", description(answer)));
}

boost::asio::awaitable<void> send_message(const BotApi& api, const GatewayReply& reply, bool rich_messages) {
  VLOG_INFO(kTarget, "gateway \u2192 telegram", kv("chat_id", reply.channel.id),
            kv("thread_id", reply.channel.thread_id.value_or("none")));
  const std::string& text = reply.content.text;
  // A text past the rich message's size goes out whole in chunks instead of
  // being cut.
  if (rich_messages && is_complex_markdown(text) && char_count(text) <= kRichLimit) {
    // Long plain prose gets here too, because is_complex_markdown treats everything above 4096
    // characters as complex. With rich messages on, a text of 5,000 characters is tried here
    // first, while one of 40,000 goes straight to the chunks.
    auto failure = co_await send_rich_message(api, reply.channel.id, reply.channel.thread_id, text);
    if (!failure) co_return;
    VLOG_WARN(kTarget, fmt::format("sendRichMessage failed ({}), falling back to sendMessage", *failure));
  }
  // Each chunk is awaited before the next is sent, which keeps them in reading order. A chunk that
  // fails is logged in send_chunk and does not stop the rest. An empty text still gives one chunk,
  // and so one call.
  for (const auto& chunk : chunk_text(text, kChunkLimit)) co_await send_chunk(api, reply, chunk);
}

boost::asio::awaitable<void> edit_message(const BotApi& api, const GatewayReply& reply, bool rich_messages) {
  const std::string& text = reply.content.text;
  // The word "draft" in place of a message id marks a streaming draft, which has no message to
  // edit yet.
  if (reply.reply_to == "draft") {
    // The minimum is in bytes: 29 ASCII letters are skipped, while ten characters of three bytes
    // each are enough.
    if (!rich_messages || text.size() < kDraftMinBytes) co_return;
    // The id is computed from the chat and the thread, so successive updates carry the same one
    // without anything being stored.
    const std::int64_t draft_id = compute_draft_id(reply.channel.id, reply.channel.thread_id);
    std::string cut(base::text::utf8_prefix(text, kDraftBytes));
    (void)co_await send_rich_message_draft(api, reply.channel.id, reply.channel.thread_id, draft_id, std::move(cut));
    co_return;
  }
  json::object body;
  body["chat_id"] = reply.channel.id;
  body["message_id"] = reply.reply_to;
  body["text"] = text;
  body["parse_mode"] = "Markdown";
  try {
    (void)co_await call_bot_api(api, "editMessageText", body);
  } catch (const http::TransportError&) {
    // Not judged: an edit that fails changes nothing.
  }
}

// Why a message id is no signed 64-bit decimal.
std::string_view integer_error(std::string_view text) {
  // Meant for text that parse_i64 has refused: once the empty and non-digit cases are gone, only
  // the range is left as a cause. A lone "-" is an invalid digit, and "9223372036854775808" is too
  // large.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (text.empty()) return "cannot parse integer from empty string";
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return "invalid digit found in string";
  }
  return text.front() == '-' ? "number too small to fit in target type" : "number too large to fit in target type";
}

// The emoji to set, or nullopt for the ones the bot never shows.
std::optional<std::string> reaction_emoji(const std::string& text) {
  // Adding and removing both pass through here, so a removal names the same emoji that the
  // addition stored.
  if (text == "\U0001F197") return "\U0001F44D";
  // For these react() returns before it touches the reaction map or calls Telegram.
  static constexpr std::string_view kSkipped[] = {"\U0001F60A", "\U0001F60E", "\U0001FAE1", "\U0001F913",
                                                  "\U0001F60F", "\U0001F4AA", "\U0001F9BE", "\u270C\uFE0F"};
  for (std::string_view s : kSkipped) {
    if (text == s) return std::nullopt;
  }
  return text;
}

// Returns the full list to send, because setMessageReaction replaces the bot's reactions on a
// message instead of adding to them. An addition overwrites the list, as a bot can show one
// reaction per message: after adding A and then B the list is [B], removing A changes nothing, and
// removing B leaves it empty.
boost::asio::awaitable<json::array> update_reactions(lib::ReactionMap& state, const std::string& key,
                                                     const std::string& emoji, bool is_add) {
  {
    // The enclosing block releases this lock before the second one is taken below.
    auto guard = co_await state.mu.lock();
    auto& list = state.write(key);
    if (is_add) {
      list.assign({emoji});
    } else {
      std::erase(list, emoji);
    }
  }
  json::array reaction;
  auto guard = co_await state.mu.lock();
  // A missing entry yields an empty array, which clears the bot's reaction.
  if (auto it = state.entries.find(key); it != state.entries.end()) {
    for (const auto& e : it->second) reaction.push_back(json::object{{"type", "emoji"}, {"emoji", e}});
  }
  co_return reaction;
}

boost::asio::awaitable<void> react(const BotApi& api, const GatewayReply& reply, lib::ReactionMap& state) {
  // Message ids are unique only within a chat, so the chat id is part of the key, as in "-100:42".
  const std::string key = reply.channel.id + ":" + reply.reply_to;
  const auto emoji = reaction_emoji(reply.content.text);
  if (!emoji) co_return;
  const bool is_add = reply.command == "add_reaction";
  json::array reaction = co_await update_reactions(state, key, *emoji, is_add);
  const auto message_id = parse_i64(reply.reply_to);
  if (!message_id) {
    VLOG_WARN(kTarget, "invalid message_id for reaction, skipping", kv("reply_to", reply.reply_to),
              kv("chat_id", reply.channel.id), kv("error", integer_error(reply.reply_to)));
    co_return;
  }
  VLOG_DEBUG(kTarget, "telegram reaction", kv("chat_id", reply.channel.id), kv("message_id", *message_id),
             kv("emoji", *emoji), kv("is_add", is_add));
  json::object body;
  body["chat_id"] = reply.channel.id;
  body["message_id"] = *message_id;
  body["reaction"] = std::move(reaction);
  lib::JsonAnswer answer;
  try {
    answer = co_await call_bot_api(api, "setMessageReaction", body);
  } catch (const http::TransportError& e) {
    VLOG_ERROR(kTarget, fmt::format("telegram reaction error: {}", call_error(e)));
    co_return;
  }
  // Judged by the HTTP status, unlike the sends, which look at "ok".
  if (answer.status < 200 || answer.status > 299) {
    VLOG_WARN(kTarget, "setMessageReaction failed", kv("status", answer.status),
              kv("body", lib::logged_body(answer.body)));
  }
}

// Collects the outcome in one response, whichever way the call ends, and publishes it as an event
// at the end, so the requester learns of failures as well.
boost::asio::awaitable<void> create_topic(const BotApi& api, const GatewayReply& reply, const EventSender& events) {
  schema::GatewayResponse response;
  response.request_id = reply.request_id.value_or("");
  VLOG_INFO(kTarget, "creating forum topic", kv("chat_id", reply.channel.id));
  json::object body;
  body["chat_id"] = reply.channel.id;
  body["name"] = reply.content.text;
  try {
    auto answer = co_await call_bot_api(api, "createForumTopic", body);
    if (ok(answer)) {
      // as_object cannot throw here, because ok() is true only for a JSON object.
      const auto* result = answer.json->as_object().if_contains("result");
      const auto* id = result && result->is_object() ? result->get_object().if_contains("message_thread_id") : nullptr;
      // Boost.JSON stores an integer as int64 or uint64, so both kinds are looked at. The id 77
      // becomes "77"; a missing or non-integer id leaves thread_id empty.
      if (id && id->is_int64()) response.thread_id = std::to_string(id->get_int64());
      if (id && id->is_uint64() && id->get_uint64() <= INT64_MAX) response.thread_id = std::to_string(id->get_uint64());
      VLOG_INFO(kTarget, "forum topic created", kv("thread_id", response.thread_id.value_or("none")));
      response.success = true;
    } else {
      response.error = description(answer);
      VLOG_WARN(kTarget, "createForumTopic failed", kv("err", *response.error));
    }
  } catch (const http::TransportError& e) {
    response.error = call_error(e);
  }
  // Only a reply that carries a request id is answered.
  if (reply.request_id && events) (void)events->send(schema::write_response(response));
}

}  // namespace

// The arguments are taken by value so that they live in the coroutine across its suspensions. The
// length is not checked here; send_message does that before it calls.
boost::asio::awaitable<std::optional<std::string>> send_rich_message(BotApi api, std::string chat_id,
                                                                     std::optional<std::string> thread_id,
                                                                     std::string text) {
  json::object body;
  body["chat_id"] = std::move(chat_id);
  body["message_thread_id"] = thread_value(thread_id);
  body["rich_message"] = json::object{{"markdown", std::move(text)}};
  auto failure = co_await rich_call(api, "sendRichMessage", body);
  co_return failure;
}

boost::asio::awaitable<std::optional<std::string>> send_rich_message_draft(BotApi api, std::string chat_id,
                                                                           std::optional<std::string> thread_id,
                                                                           std::int64_t draft_id, std::string text) {
  json::object body;
  body["chat_id"] = std::move(chat_id);
  body["message_thread_id"] = thread_value(thread_id);
  body["draft_id"] = draft_id;
  // Decided before the text is moved into the body. One "<tg-" anywhere switches the whole text to
  // HTML.
  const bool html = text.find("<tg-") != std::string::npos;
  body["rich_message"] = json::object{{html ? "html" : "markdown", std::move(text)}};
  auto failure = co_await rich_call(api, "sendRichMessageDraft", body);
  co_return failure;
}

// A missing or unknown command counts as a plain message. Reaction commands do nothing when there
// is no reaction map.
boost::asio::awaitable<void> handle_reply(BotApi api, const GatewayReply& reply, EventSender events,
                                          std::shared_ptr<lib::ReactionMap> reactions, bool rich_messages) {
  const std::string command = reply.command.value_or("");
  if (command == "create_topic") {
    co_await create_topic(api, reply, events);
  } else if (command == "edit_message") {
    co_await edit_message(api, reply, rich_messages);
  } else if (command == "add_reaction" || command == "remove_reaction") {
    if (reactions) co_await react(api, reply, *reactions);
  } else {
    co_await send_message(api, reply, rich_messages);
  }
}

}  // namespace velmar::gateway::adapters::telegram
