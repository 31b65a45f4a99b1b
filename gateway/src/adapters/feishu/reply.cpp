/*
 * Routes a reply by its command and turns it into requests for messages, cards and reactions. New
 * text starts at send_reply, which tries a card in Card mode and otherwise, or when the card
 * fails, posts the text whole or in chunks. An edit looks for a live card session under the
 * reply's message id and, finding none, edits the post or promotes it to a card. The sessions in
 * adapter.streams tie these calls together: sending and promoting register them, editing draws
 * sequence numbers from them, deleting and failed updates remove them. Their lock is released
 * before a request is awaited.
 */
#include "gateway/src/adapters/feishu/reply.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/uri.hpp"
#include "gateway/src/adapters/feishu/adapter.hpp"
#include "gateway/src/adapters/feishu/log_detail.hpp"
#include "gateway/src/adapters/feishu/parse.hpp"
#include "gateway/src/adapters/feishu/post.hpp"
#include "gateway/src/adapters/feishu_card/card.hpp"
#include "gateway/src/adapters/feishu_card/registry.hpp"
#include "gateway/src/lib/platform_http.hpp"
#include "gateway/src/lib/split_text.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {
namespace reply_local {

namespace http = base::http;
namespace log = base::log;
namespace card = feishu_card;
using detail::kTarget;

// Where new messages of a reply go: as a reply to `reply` (the quoted
// message, else the thread's root), and the thread alone for the plain
// retry. Targets that fail the id shape are not used (they go into a path).
struct Targets {
  std::optional<std::string> reply;
  std::optional<std::string> thread;
  bool quoted = false;  // `reply` is the quoted message
};

// A malformed id costs the reply its placement, not its delivery: the result is empty, as for an
// absent id, and the message goes out without that target.
std::optional<std::string> checked_target(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  if (is_valid_feishu_message_id(*id)) return id;
  VLOG_WARN(kTarget, "feishu: reply target failed shape validation; sending without it", log::kv("target", *id));
  return std::nullopt;
}

// A quote that is absent or malformed leaves `reply` equal to `thread` with `quoted` false. That
// flag is what allows the plain retry, so no retry is made when it would only repeat the same
// target.
Targets targets_of(const schema::GatewayReply& reply) {
  Targets t;
  t.thread = checked_target(reply.channel.thread_id);
  if (std::optional<std::string> quote = checked_target(reply.quote_message_id)) {
    t.reply = std::move(quote);
    t.quoted = true;
  } else {
    t.reply = t.thread;
  }
  return t;
}

void respond(const EventSender& events, const schema::GatewayReply& reply, bool success,
             std::optional<std::string> message_id, std::optional<std::string> error) {
  emit_response(events, reply.request_id, success, std::move(message_id), std::move(error));
}

// The answer to an edit of the post itself.
void respond_to_edit(const EventSender& events, const schema::GatewayReply& reply, const EditOutcome& out) {
  switch (out.kind) {
    case EditOutcome::Kind::Edited:
      respond(events, reply, true, reply.reply_to, std::nullopt);
      return;
    case EditOutcome::Kind::CapReached:
      respond(events, reply, false, std::nullopt, "edit_cap_reached");
      return;
    case EditOutcome::Kind::Failed:
      respond(events, reply, false, std::nullopt, out.error);
      return;
  }
}

// A message id from Feishu: remembered as a duplicate at once, so that an
// event carrying it is dropped.
void remember_sent(const FeishuAdapter& adapter, const std::string& id) { adapter.dedupe().is_duplicate(id); }

// Does nothing outside a thread. Callers run it only after a message went out, so a failed send
// does not count as taking part.
void note_participation(const FeishuAdapter& adapter, const schema::GatewayReply& reply) {
  if (reply.channel.thread_id)
    record_participation(adapter.participation(), *reply.channel.thread_id, adapter.config().session_ttl_secs,
                         adapter.clock());
}

// Mode Card: the whole text as one card; true when it went out that way.
boost::asio::awaitable<bool> send_as_card(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                          const EventSender& events, const card::OpenApi& api,
                                          const base::log::Secret& token, const Targets& targets) {
  const std::string& text = reply.content.text;
  const card::CreatedCard made = co_await card::create_streaming_card(api, token, text);
  if (!made.card_id) {
    VLOG_WARN(kTarget, "feishu initial card create failed; post fallback", log::kv("outcome", card::debug_form(made.failure)));
    co_return false;
  }
  // A failed card send is not retried without the quote here; the post path that follows has its
  // own retry.
  const std::optional<std::string> sent =
      co_await card::send_card_message(api, token, reply.channel.id, targets.reply, *made.card_id);
  if (!sent) {
    VLOG_WARN(kTarget, "feishu initial card send failed; post fallback");
    co_return false;
  }
  remember_sent(adapter, *sent);
  // The message is a card from the start, so its own id serves both as the session key and as the
  // message to delete. The caller receives this id and later edits find the session by it. After a
  // promotion the two ids differ.
  adapter.streams->lock().promote(*sent, *made.card_id, *sent, text);
  note_participation(adapter, reply);
  VLOG_INFO(kTarget, "feishu first reply sent directly as card (no placeholder)", log::kv("card_msg_id", *sent));
  respond(events, reply, true, *sent, std::nullopt);
  co_return true;
}

// One post; once more to the thread when the quoted one failed.
boost::asio::awaitable<void> send_one_post(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                           const EventSender& events, const card::OpenApi& api,
                                           const base::log::Secret& token, const Targets& targets) {
  const std::string& text = reply.content.text;
  std::optional<std::string> id = co_await send_post_message(api, token, reply.channel.id, targets.reply, text);
  // Without a quote the first attempt already went to the thread target, so a failure is final.
  // With one, the quoted message itself may be the obstacle, and the text is tried once more
  // without it.
  if (!id && targets.quoted) {
    VLOG_WARN(kTarget, "reply-to failed, falling back to plain send",
              log::kv("quote_message_id", *reply.quote_message_id), log::kv("channel_id", reply.channel.id));
    id = co_await send_post_message(api, token, reply.channel.id, targets.thread, text);
  }
  if (!id) {
    respond(events, reply, false, std::nullopt, "send_post_message failed");
    co_return;
  }
  remember_sent(adapter, *id);
  note_participation(adapter, reply);
  respond(events, reply, true, *id, std::nullopt);
}

// `last` is the id of the last chunk that went out, not necessarily of the final chunk: if the
// third of three fails, it names the second.
struct ChunkTally {
  std::size_t delivered = 0;
  std::optional<std::string> last;
};

boost::asio::awaitable<ChunkTally> send_chunks(const FeishuAdapter& adapter, const card::OpenApi& api,
                                               const base::log::Secret& token, const std::string& chat_id,
                                               const std::vector<std::string_view>& chunks,
                                               const std::optional<std::string>& target) {
  ChunkTally tally;
  for (const std::string_view chunk : chunks) {
    std::optional<std::string> id = co_await send_post_message(api, token, chat_id, target, chunk);
    // A failed chunk is skipped and the rest are still sent, so a gap in the middle is possible;
    // the count lets the caller report it.
    if (!id) continue;
    remember_sent(adapter, *id);
    ++tally.delivered;
    // The id is moved from here, so it has to be remembered as sent before this line.
    tally.last = std::move(id);
  }
  co_return tally;
}

// A text longer than the limit, in chunks; all of them once more to the
// thread when none of the quoted ones went out.
boost::asio::awaitable<void> send_chunked(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                          const EventSender& events, const card::OpenApi& api,
                                          const base::log::Secret& token, const Targets& targets) {
  // The chunks are views, not copies, so the reply must stay alive until the last of them is sent,
  // the retry included.
  const std::vector<std::string_view> chunks =
      lib::split_text(reply.content.text, static_cast<std::size_t>(adapter.config().message_limit));
  ChunkTally tally = co_await send_chunks(adapter, api, token, reply.channel.id, chunks, targets.reply);
  // Only a total failure is repeated. Once a single chunk is out, sending all of them again would
  // show that chunk twice.
  if (tally.delivered == 0 && targets.quoted) {
    VLOG_WARN(kTarget, "chunked reply-to failed, falling back to plain send",
              log::kv("quote_message_id", *reply.quote_message_id), log::kv("channel_id", reply.channel.id));
    tally = co_await send_chunks(adapter, api, token, reply.channel.id, chunks, targets.thread);
  }
  if (tally.delivered > 0) note_participation(adapter, reply);
  // Partial delivery counts as failure but still returns an id. With two of three chunks sent, the
  // response has success false, the id of the last one sent, and "chunked send delivered 2/3
  // chunks". An empty chunk list is a failure too, although 0 equals 0.
  const bool all = !chunks.empty() && tally.delivered == chunks.size();
  std::optional<std::string> error;
  if (!all) error = fmt::format("chunked send delivered {}/{} chunks", tally.delivered, chunks.size());
  respond(events, reply, all, std::move(tally.last), std::move(error));
}

// The text as posts, one or chunked (also the fallback of a failed card update).
boost::asio::awaitable<void> send_posts(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                        const EventSender& events, const card::OpenApi& api,
                                        const base::log::Secret& token) {
  const Targets targets = targets_of(reply);
  // The length compared is in bytes, not characters, and a text of exactly the limit still goes as
  // one post. An empty text takes this branch as well.
  if (reply.content.text.size() <= adapter.config().message_limit) {
    co_await send_one_post(reply, adapter, events, api, token, targets);
  } else {
    co_await send_chunked(reply, adapter, events, api, token, targets);
  }
}

boost::asio::awaitable<void> send_reply(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                        const EventSender& events) {
  // The token is fetched once and used for the card attempt and for the posts after it. Without a
  // token neither can work, so the reply ends here with the reason in its response.
  const card::TokenResult token = co_await token_result(adapter);
  if (!token.token) {
    VLOG_ERROR(kTarget, "feishu: cannot get token for reply", log::kv("err", token.error));
    respond(events, reply, false, std::nullopt, "token error: " + token.error);
    co_return;
  }
  const card::OpenApi api = open_api(adapter);
  // Only Card mode opens with a card. In other modes the text starts as a post, which a later edit
  // may promote.
  if (adapter.config().card_streaming_mode == StreamingMode::Card) {
    const Targets targets = targets_of(reply);
    if (co_await send_as_card(reply, adapter, events, api, *token.token, targets)) co_return;
  }
  co_await send_posts(reply, adapter, events, api, *token.token);
}

// What an edit takes out of a live card under the lock.
struct CardEdit {
  bool finished = false;
  std::string card_id;
  std::uint64_t sequence = 0;
};

// Empty means that no session is registered under this id, and the edit then concerns an ordinary
// post. The session pointer is valid only while `locked` lives, hence the values are copied out
// before returning.
std::optional<CardEdit> take_card_edit(const FeishuAdapter& adapter, const schema::GatewayReply& reply) {
  auto locked = adapter.streams->lock();
  card::FeishuStreamSession* s = locked.get_mut(reply.reply_to);
  if (!s) return std::nullopt;
  if (s->finished) return CardEdit{true, {}, 0};
  // Text and sequence number are taken under the same lock, so with two overlapping edits the one
  // that stored its text later also drew its number later, whichever request arrives first. The
  // text is stored before the update is known to succeed.
  s->text = reply.content.text;
  return CardEdit{false, s->card_id, s->next_sequence(locked.now())};
}

boost::asio::awaitable<void> edit_card(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                       const EventSender& events, const CardEdit& edit) {
  // A missing token fails only this edit: the session stays registered, and the next edit can
  // still reach the card.
  const card::TokenResult token = co_await token_result(adapter);
  if (!token.token) {
    respond(events, reply, false, std::nullopt, "token error: " + token.error);
    co_return;
  }
  const card::OpenApi api = open_api(adapter);
  const card::CardOutcome outcome =
      co_await update_card_stream(api, *token.token, edit.card_id, reply.content.text, edit.sequence);
  // Any outcome other than Failed is answered as success and keeps the session. The id returned is
  // the caller's, which for a promoted card is that of the recalled post.
  if (outcome.kind != card::CardOutcome::Kind::Failed) {
    respond(events, reply, true, reply.reply_to, std::nullopt);
    co_return;
  }
  // The session is removed even when no fallback is configured. If it is already gone, for
  // instance because a delete took it while the update was under way, `removed` is empty and the
  // text is not posted again.
  const std::optional<card::FeishuStreamSession> removed = adapter.streams->lock().remove(reply.reply_to);
  const bool fallback = adapter.config().card_fallback_to_post && removed;
  // The card's message is deleted before the posts go out, so that the reply is not shown twice.
  // The result is not checked, and the posts follow either way.
  if (fallback) co_await delete_feishu_message(adapter, removed->message_id);
  VLOG_WARN(kTarget, "feishu card update failed; dropping session", log::kv("code", outcome.code),
            log::kv("msg", outcome.message));
  // The card's message is gone and the post it replaced was recalled at
  // promotion: the text goes out again as posts rather than not at all.
  if (fallback) {
    co_await send_posts(reply, adapter, events, api, *token.token);
    co_return;
  }
  respond(events, reply, false, std::nullopt, fmt::format("card_update_failed: {}", outcome.code));
}

// The live card is checked first because a promoted post has been recalled and can no longer be
// edited under its own id. Only without a session is the text judged for promotion, and only then
// is the post itself edited.
boost::asio::awaitable<void> edit_message(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                          const EventSender& events) {
  if (const std::optional<CardEdit> edit = take_card_edit(adapter, reply)) {
    // A finished card takes no more text: the edit is acknowledged as done and no request is made.
    if (edit->finished) {
      respond(events, reply, true, reply.reply_to, std::nullopt);
      co_return;
    }
    co_await edit_card(reply, adapter, events, *edit);
    co_return;
  }
  const FeishuConfig& config = adapter.config();
  if (card::should_use_card(reply.content.text, config.card_streaming_mode, config.card_promote_bytes)) {
    co_await promote_and_respond(reply, adapter, events);
    co_return;
  }
  const EditOutcome out = co_await edit_feishu_message(adapter, reply.reply_to, reply.content.text);
  // A post that has used up its edits can still go on as a card, unless cards are off; then the
  // caller gets "edit_cap_reached". This also promotes texts that should_use_card turned down just
  // before.
  if (out.kind == EditOutcome::Kind::CapReached && config.card_streaming_mode != StreamingMode::Off) {
    co_await promote_and_respond(reply, adapter, events);
    co_return;
  }
  respond_to_edit(events, reply, out);
}

boost::asio::awaitable<void> delete_message(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                            const EventSender& events) {
  // For a promoted reply the caller knows only the post's id, while the message on display is the
  // card's. The session gives that message's id, and removing it first means later edits no longer
  // find the card.
  const std::optional<card::FeishuStreamSession> removed = adapter.streams->lock().remove(reply.reply_to);
  const std::string target = removed ? removed->message_id : reply.reply_to;
  std::optional<std::string> error = co_await delete_feishu_message(adapter, target);
  // The order in which the arguments are evaluated does not matter: an optional that was moved
  // from still holds a value, so `!error` reads the same before and after the move.
  respond(events, reply, !error, std::nullopt, std::move(error));
}

std::string reactions_path(std::string_view message_id) {
  return "/open-apis/im/v1/messages/" + base::text::uri_encode(message_id, false) + "/reactions";
}

boost::asio::awaitable<void> add_reaction(const schema::GatewayReply& reply, const FeishuAdapter& adapter) {
  // The emoji is mapped before a token is asked for, so an unmapped one costs no request. This
  // path sends no response; its outcome appears only in the log.
  const std::optional<std::string_view> type = emoji_to_feishu_reaction(reply.content.text);
  if (!type) {
    VLOG_DEBUG(kTarget, "feishu: no mapping for reaction emoji", log::kv("emoji", reply.content.text));
    co_return;
  }
  const card::TokenResult token = co_await token_result(adapter);
  if (!token.token) {
    VLOG_ERROR(kTarget, "feishu: cannot get token for reaction", log::kv("err", token.error));
    co_return;
  }
  const card::OpenApi api = open_api(adapter);
  boost::json::object body{{"reaction_type", boost::json::object{{"emoji_type", *type}}}};
  http::Request req = card::open_api_request(api, "POST", reactions_path(reply.reply_to), *token.token,
                                             base::json::to_sorted_json(body));
  try {
    co_await lib::fetch_json_answer(*api.client, std::move(req));
  } catch (const http::TransportError& e) {
    VLOG_ERROR(kTarget, "feishu add_reaction failed", log::kv("err", e.message()));
  }
}

// The reaction id of the first listed item the bot made (any item that
// names no operator while the bot's own id is unknown).
std::optional<std::string> own_reaction(const boost::json::array& items, const std::optional<std::string>& bot) {
  for (const auto& item : items) {
    const auto* obj = item.if_object();
    if (!obj) continue;
    const auto* op = obj->if_contains("operator");
    const auto* op_id = op && op->is_object() ? op->as_object().if_contains("operator_id") : nullptr;
    const auto* open_id = op_id && op_id->is_object() ? op_id->as_object().if_contains("open_id") : nullptr;
    const bool matches = open_id && open_id->is_string() ? bot && open_id->get_string() == *bot : !bot;
    if (!matches) continue;
    const auto* rid = obj->if_contains("reaction_id");
    if (rid && rid->is_string()) return std::string(rid->get_string());
  }
  return std::nullopt;
}

// Deleting needs the id of the reaction, which the reply does not carry, so the reactions of this
// type are listed first and the bot's own is picked from them. If any step yields nothing, the
// coroutine just ends.
boost::asio::awaitable<void> remove_reaction(const schema::GatewayReply& reply, const FeishuAdapter& adapter) {
  const std::optional<std::string_view> type = emoji_to_feishu_reaction(reply.content.text);
  if (!type) co_return;
  const card::TokenResult token = co_await token_result(adapter);
  if (!token.token) {
    VLOG_ERROR(kTarget, "feishu: cannot get token for reaction", log::kv("err", token.error));
    co_return;
  }
  const card::OpenApi api = open_api(adapter);
  const std::string path = reactions_path(reply.reply_to);
  http::Request list = card::open_api_request(api, "GET", path + "?reaction_type=" + base::text::uri_encode(*type, false),
                                              *token.token, std::nullopt);
  // Declared outside the try block because `items` below points into it and is still read after
  // the request.
  lib::JsonAnswer answer;
  try {
    answer = co_await lib::fetch_json_answer(*api.client, std::move(list));
  } catch (const http::TransportError&) {
    co_return;
  }
  const auto* obj = answer.json ? answer.json->if_object() : nullptr;
  const auto* data = obj ? obj->if_contains("data") : nullptr;
  const auto* items = data && data->is_object() ? data->as_object().if_contains("items") : nullptr;
  if (!items || !items->is_array()) co_return;
  // A copy of the identity, the lock released at once (a request never waits under it).
  const std::optional<std::string> bot = co_await adapter.bot_open_id();
  const std::optional<std::string> reaction_id = own_reaction(items->as_array(), bot);
  if (!reaction_id) co_return;
  http::Request del = card::open_api_request(api, "DELETE", path + "/" + base::text::uri_encode(*reaction_id, false),
                                             *token.token, std::nullopt);
  try {
    co_await lib::fetch_json_answer(*api.client, std::move(del));
  } catch (const http::TransportError&) {
  }
}

bool targets_a_message(std::string_view command) {
  return command == "add_reaction" || command == "remove_reaction" || command == "edit_message" ||
         command == "delete_message";
}

// A command aimed at a message whose id fails the shape check goes nowhere.
bool refused_target(const schema::GatewayReply& reply, const EventSender& events) {
  // This check must come before any handler runs, since the handlers build request paths from
  // `reply_to`. The messages read `*reply.command`, so a command has to be present.
  if (is_valid_feishu_message_id(reply.reply_to)) return false;
  if (reply.reply_to == "draft") {
    VLOG_DEBUG(kTarget, "feishu: skipping command — draft placeholder has no real message_id",
               log::kv("command", *reply.command), log::kv("message_id", reply.reply_to));
  } else {
    VLOG_WARN(kTarget, "feishu: refusing command — message_id failed shape validation",
              log::kv("command", *reply.command), log::kv("message_id", reply.reply_to));
  }
  respond(events, reply, false, std::nullopt, "invalid message_id format");
  return true;
}

}  // namespace reply_local
}  // namespace

bool is_valid_feishu_message_id(std::string_view id) {
  // The prefix alone has 3 bytes and fails; "om_a" is the shortest id that passes. Since "/", "?"
  // and "%" are not allowed, an accepted id stays a single path segment.
  if (id.size() < 4 || id.size() > 128 || !id.starts_with("om_")) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Turns a base::Error into text, so that callers test `token` instead of catching. Exceptions of
// other types pass through.
boost::asio::awaitable<feishu_card::TokenResult> token_result(const FeishuAdapter& adapter) {
  try {
    Secret token = co_await adapter.get_token();
    co_return feishu_card::TokenResult{std::move(token), {}};
  } catch (const base::Error& e) {
    co_return feishu_card::TokenResult{std::nullopt, e.message()};
  }
}

boost::asio::awaitable<feishu_card::CardOutcome> update_card_stream(const feishu_card::OpenApi& api,
                                                                    const base::log::Secret& token,
                                                                    std::string_view card_id, std::string_view text,
                                                                    std::uint64_t sequence) {
  using namespace reply_local;
  // The result is empty when there was nothing to strip, and the text is then sent as given.
  const std::optional<std::string> cleaned = card::strip_redundant_table_fence(text);
  boost::json::object body{{"content", cleaned ? std::string_view(*cleaned) : text}, {"sequence", sequence}};
  const std::string path = "/open-apis/cardkit/v1/cards/" + base::text::uri_encode(card_id, false) + "/elements/" +
                           std::string(card::kStreamElementId) + "/content";
  http::Request req = card::open_api_request(api, "PUT", path, token, base::json::to_sorted_json(body));
  lib::JsonAnswer answer;
  try {
    answer = co_await lib::fetch_json_answer(*api.client, std::move(req));
  } catch (const http::TransportError& e) {
    // Without an answer there is no platform code to report, so 0 is passed and the message
    // carries the cause.
    co_return card::CardOutcome::failed(0, "update: request error: " + e.message());
  }
  co_return card::classify("update_content", answer);
}

boost::asio::awaitable<void> promote_and_respond(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                                 EventSender events) {
  using namespace reply_local;
  const std::string& post_id = reply.reply_to;
  const std::string& text = reply.content.text;
  const card::TokenResult token = co_await token_result(adapter);
  if (!token.token) {
    respond(events, reply, false, std::nullopt, "token error: " + token.error);
    co_return;
  }
  const card::OpenApi api = open_api(adapter);
  const card::CreatedCard made = co_await card::create_streaming_card(api, *token.token, text);
  // Until the card is both created and sent, the post stays untouched, which is why either failure
  // can still fall back to editing it.
  if (!made.card_id) {
    VLOG_WARN(kTarget, "feishu card promote: create failed; post-edit fallback",
              log::kv("outcome", card::debug_form(made.failure)));
    co_await promote_fallback_post(reply, adapter, events);
    co_return;
  }
  const Targets targets = targets_of(reply);
  const std::optional<std::string> sent =
      co_await card::send_card_message(api, *token.token, reply.channel.id, targets.reply, *made.card_id);
  if (!sent) {
    VLOG_WARN(kTarget, "feishu card promote: send failed; post-edit fallback");
    co_await promote_fallback_post(reply, adapter, events);
    co_return;
  }
  // The post is recalled only now that the card is visible, so the text does not vanish in
  // between. A failed recall does not stop the promotion.
  co_await delete_feishu_message(adapter, post_id);
  // Registered under the post's id because the caller goes on editing and deleting by that id, and
  // the response returns it too.
  adapter.streams->lock().promote(post_id, *made.card_id, *sent, text);
  VLOG_INFO(kTarget, "feishu reply promoted post → card", log::kv("om_post", post_id));
  respond(events, reply, true, post_id, std::nullopt);
}

boost::asio::awaitable<void> promote_fallback_post(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                                   EventSender events) {
  using namespace reply_local;
  // Does not promote again when the cap is reached, otherwise a card that cannot be made would
  // lead back here without end.
  const EditOutcome out = co_await edit_feishu_message(adapter, reply.reply_to, reply.content.text);
  respond_to_edit(events, reply, out);
}

// `events` is held by value in this coroutine's frame, and the helpers borrow it by reference.
// That holds because each of them is awaited before the frame ends.
boost::asio::awaitable<void> handle_reply(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                          EventSender events) {
  using namespace reply_local;
  if (reply.command) {
    const std::string& c = *reply.command;
    if (targets_a_message(c)) {
      if (refused_target(reply, events)) co_return;
      if (c == "add_reaction") {
        co_await add_reaction(reply, adapter);
      } else if (c == "remove_reaction") {
        co_await remove_reaction(reply, adapter);
      } else if (c == "edit_message") {
        co_await edit_message(reply, adapter, events);
      } else {
        co_await delete_message(reply, adapter, events);
      }
      co_return;
    }
    // These two are dropped without a response. Any other unknown command falls through and its
    // content is sent as a new message.
    if (c == "create_topic" || c == "set_reaction") {
      VLOG_DEBUG(kTarget, "feishu: skipping unsupported command", log::kv("command", c));
      co_return;
    }
  }
  co_await send_reply(reply, adapter, events);
}

}  // namespace velmar::gateway::adapters::feishu
