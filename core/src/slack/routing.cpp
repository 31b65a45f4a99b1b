/*
 * Decides whether one Slack event starts the message pipeline, and starts it on a separate task if
 * so. The event type selects one of two paths, for app_mention and for message events, and both
 * end in handle. They share the turn counts in the context, which are touched only under turns_mu:
 * the message path updates them, the mention path only reads them. A channel message that mentions
 * the bot is dropped on the message path, so that it runs once, through its app_mention event.
 */
#include "core/src/slack/routing.hpp"

#include <boost/system/system_error.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "core/src/slack/adapter.hpp"
#include "core/src/slack/intake.hpp"
#include "core/src/slack/json_util.hpp"

namespace velmar::core::slack {

namespace json = boost::json;
using base::log::kv;

// bot_token and turns read from services, not from s, which has been moved from by then. services
// must therefore stay declared before them in the class, and its adapter and settings must not be
// null.
SlackRoutingContext::SlackRoutingContext(SlackServices s)
    : services(std::move(s)),
      bot_token(services.adapter->bot_token()),
      turns(services.settings->max_bot_turns) {}

namespace {

// Runs the message pipeline without waiting for it.
void handle(SlackRoutingContext& ctx, const json::value& payload, const json::value& event) {
  // The spawned task can run on after the envelope behind payload and event is gone, so it gets
  // inputs of its own and no references to them.
  MessageInputs in;
  in.event = event;
  in.team_id = detail::str_or(payload, "team_id", "");
  in.services = ctx.services;
  in.bot_token = ctx.bot_token;
  base::async::spawn(ctx.services.adapter->executor(), handle_message(std::move(in)), "slack message");
}

// Takes its arguments by value because it runs detached from route_message; the shared_ptr keeps
// the adapter alive until the send is over. A base::Error is logged and goes no further.
Task<void> post_turn_warning(std::shared_ptr<SlackAdapter> slack, chat::ChannelRef where, std::string text) {
  std::optional<std::string> error;
  try {
    co_await slack->send_message(where, text);
  } catch (const base::Error& e) {
    error = e.message();
  }
  if (error) VLOG_WARN(kLogTarget, "failed to send bot turn limit warning", kv("error", *error));
}

// Replies share their thread's key, while a top-level message gets one of its own. A reply with
// thread_ts 1700.5 gives "1700.5"; a top-level message in C1 with ts 1700.9 gives "C1:1700.9".
std::string turn_key(const json::value& event, const std::string& channel_id) {
  if (const auto* t = detail::str(event, "thread_ts")) return std::string(*t);
  return channel_id + ":" + detail::str_or(event, "ts", "");
}

// A person's mention goes straight to handle. A bot's must first pass the admission setting, the
// turn limit and the trusted list, in that order.
Task<void> route_mention(SlackRoutingContext& ctx, const json::value& payload, const json::value& event) {
  const SlackSettings& s = *ctx.services.settings;
  const auto* bot_id = detail::str(event, "bot_id");
  const auto* subtype = detail::str(event, "subtype");
  if (bot_id || (subtype && *subtype == "bot_message")) {
    // Mentions and All both admit the event here, since it is itself a mention.
    if (s.allow_bot_messages == config::AllowBots::Off) co_return;
    // A bot's mention respects the thread's turn limit; only the message
    // event counts the turn.
    const std::string key = turn_key(event, detail::str_or(event, "channel", ""));
    std::uint32_t turns = 0;
    {
      // The guard ends with this block, so the lock is not held across the trusted-bot lookup
      // below.
      auto guard = co_await ctx.turns_mu.lock();
      turns = ctx.turns.turns(key);
    }
    // The lower of the two limits decides, and reaching it is enough: with max_bot_turns at 20, a
    // count of 20 is rejected.
    if (turns >= s.max_bot_turns || turns >= trust::kHardBotTurnLimit) {
      VLOG_DEBUG(kLogTarget, "bot turn limit reached, ignoring app_mention",
                 kv("channel_id", detail::str_or(event, "channel", "")), kv("turns", turns));
      co_return;
    }
    // An empty list means no restriction by bot id.
    if (!s.trusted_bot_ids.empty()) {
      const std::string id = bot_id ? std::string(*bot_id) : std::string();
      const bool trusted = co_await ctx.services.adapter->trusted_bot_ids_contains(s.trusted_bot_ids, id);
      if (!trusted) {
        VLOG_DEBUG(kLogTarget, "bot not in trusted_bot_ids, ignoring app_mention", kv("event_bot_id", id));
        co_return;
      }
    }
  }
  handle(ctx, payload, event);
}

// At up to 1000 messages a page, the check reads at most 10,000 messages of a thread.
constexpr int kMaxReplyPages = 10;
constexpr std::size_t kBotLoopCap = 1000;

// The trailing run of bot messages over every page of the thread; nullopt
// when the event is to be rejected (logged here).
Task<std::optional<std::size_t>> trailing_bot_run(SlackAdapter& slack, const std::string& channel_id,
                                                  const std::string& thread_ts) {
  // Carried from page to page and set back to zero by each message that is not a bot's, so only
  // the bots at the end remain counted. Bot, human, bot, bot gives 2. This depends on Slack
  // returning replies oldest first.
  std::size_t run = 0;
  std::string cursor;
  for (int page = 1;; ++page) {
    std::vector<std::pair<std::string, std::string>> query{
        {"channel", channel_id}, {"ts", thread_ts}, {"limit", "1000"}, {"inclusive", "true"}};
    if (!cursor.empty()) query.emplace_back("cursor", cursor);
    std::optional<json::value> resp;
    std::string error;
    try {
      resp = co_await slack.api_get("conversations.replies", std::move(query));
    } catch (const base::Error& e) {
      error = e.message();
    }
    // A failed fetch gives nullopt and not 0, since 0 would let the bot's message through.
    if (!resp) {
      VLOG_WARN(kLogTarget, "failed to fetch thread for bot loop check, rejecting (fail-closed)",
                kv("channel_id", channel_id), kv("thread_ts", thread_ts), kv("error", error));
      co_return std::nullopt;
    }
    const auto* messages = detail::arr(*resp, "messages");
    if (!messages) co_return run;
    for (const auto& m : *messages) {
      const auto* sub = detail::str(m, "subtype");
      if (detail::str(m, "bot_id") || (sub && *sub == "bot_message")) {
        ++run;
      } else {
        run = 0;
      }
    }
    const auto* meta = detail::obj(*resp, "response_metadata");
    const auto* next = meta ? detail::str(*meta, "next_cursor") : nullptr;
    // A further page is read only if Slack reports more and also gives a cursor.
    if (!detail::is_true(*resp, "has_more") || !next || next->empty()) co_return run;
    // Tested after it is known that more pages remain, so a thread ending exactly on the tenth
    // page is still counted.
    if (page == kMaxReplyPages) {
      VLOG_WARN(kLogTarget, "thread too long for bot loop check, rejecting (fail-closed)", kv("channel_id", channel_id),
                kv("thread_ts", thread_ts));
      co_return std::nullopt;
    }
    cursor = std::string(*next);
  }
}

// The order of the steps matters: ignored subtypes, the note of other bots, turn counting, own
// messages, mentions, bot rules, then the rules for people. Moving a return above the counting
// would change which messages count as turns.
Task<void> route_message(SlackRoutingContext& ctx, const json::value& payload, const json::value& event) {
  const SlackSettings& s = *ctx.services.settings;
  SlackAdapter& slack = *ctx.services.adapter;
  const std::string channel_id = detail::str_or(event, "channel", "");
  const auto* thread = detail::str(event, "thread_ts");
  const bool has_thread = thread != nullptr;
  const std::string thread_ts = has_thread ? std::string(*thread) : std::string();
  const auto* bot_id_field = detail::str(event, "bot_id");
  const std::string subtype = detail::str_or(event, "subtype", "");
  const bool is_bot = bot_id_field || subtype == "bot_message";
  const std::string text = detail::str_or(event, "text", "");
  const auto bot_uid = co_await slack.get_bot_user_id();
  // When the bot's user id is not known, both mentions_bot and own are false.
  const bool mentions_bot = bot_uid && text_mentions_uid(text, *bot_uid);
  const bool is_dm = is_dm_channel(channel_id);
  const auto* user = detail::str(event, "user");
  const bool own = is_bot && bot_uid && user && *user == *bot_uid;

  VLOG_DEBUG(kLogTarget, "message event received", kv("channel_id", channel_id), kv("has_thread", has_thread),
             kv("is_bot", is_bot), kv("is_dm", is_dm), kv("subtype", subtype), kv("mentions_bot", mentions_bot),
             kv("text", text));

  static constexpr std::string_view kIgnored[] = {"channel_join",    "channel_leave",   "channel_topic",
                                                  "channel_purpose", "message_changed", "message_deleted"};
  // These return before the turn counting, so joins, edits and deletions neither add a turn nor
  // count as a person speaking.
  for (auto t : kIgnored) {
    if (subtype == t) co_return;
  }

  // Noted before the bot rules, so that a bot which is not admitted is still recorded as present
  // in the thread.
  if (is_bot && !own && has_thread) co_await slack.note_other_bot_in_thread(thread_ts);

  // Bot turns, before every bot rule: a limit is announced even when bots
  // are not admitted.
  trust::BotTurnOutcome outcome;
  {
    const std::string key = turn_key(event, channel_id);
    auto guard = co_await ctx.turns_mu.lock();
    // The adapter's own messages are classified too, as own is tested only later.
    if (is_bot) {
      outcome = ctx.turns.classify_bot_message(key);
    } else if (!text.empty() && (subtype.empty() || subtype == "thread_broadcast" || subtype == "me_message" ||
                                 subtype == "file_share")) {
      // Reached only by a person's message that has text and one of the listed subtypes, or none;
      // others leave the counts alone.
      ctx.turns.on_human_message(key);
    }
  }
  if (outcome.kind == trust::BotTurnOutcome::Kind::Announce) {
    if (outcome.hard) {
      VLOG_WARN(kLogTarget, "hard bot turn limit reached", kv("channel_id", channel_id), kv("turns", outcome.count));
    } else {
      VLOG_INFO(kLogTarget, "soft bot turn limit reached", kv("channel_id", channel_id), kv("turns", outcome.count),
                kv("max", s.max_bot_turns));
    }
    const bool allowed = s.allow_all_channels || s.allowed_channels.contains(channel_id);
    // The warning stays out of channels that are not allowed and does not answer the adapter's own
    // message. The event ends here in either case.
    if (allowed && !own) {
      chat::ChannelRef where;
      where.platform = "slack";
      where.channel_id = channel_id;
      if (has_thread) where.thread_id = thread_ts;
      // Spawned so that routing does not wait for the post to Slack.
      base::async::spawn(slack.executor(),
                         post_turn_warning(ctx.services.adapter, std::move(where), std::move(outcome.text)),
                         "slack turn warning");
    }
    co_return;
  }
  if (outcome.kind == trust::BotTurnOutcome::Kind::Ignore) co_return;

  if (own) co_return;
  // The same message arrives as an app_mention too and is handled there.
  if (mentions_bot && !is_dm) co_return;

  if (is_bot) {
    const std::string event_bot_id = bot_id_field ? std::string(*bot_id_field) : std::string();
    bool check_loop = false;
    switch (s.allow_bot_messages) {
      case config::AllowBots::Off:
        co_return;
      case config::AllowBots::Mentions:
        // A mention in a channel has already returned above, so only a bot's mention in a direct
        // message passes here.
        if (!mentions_bot) co_return;
        break;
      case config::AllowBots::All:
        // The loop check may cost up to ten API calls, so it runs only where every bot message is
        // admitted, and only in a thread.
        check_loop = has_thread;
        break;
    }
    if (check_loop) {
      auto run = co_await trailing_bot_run(slack, channel_id, thread_ts);
      // The reason has already been logged by trailing_bot_run.
      if (!run) co_return;
      if (*run >= kBotLoopCap) {
        VLOG_WARN(kLogTarget, "bot turn cap reached, ignoring", kv("channel_id", channel_id), kv("cap", kBotLoopCap));
        co_return;
      }
    }
    if (!s.trusted_bot_ids.empty()) {
      const bool trusted = co_await slack.trusted_bot_ids_contains(s.trusted_bot_ids, event_bot_id);
      if (!trusted) {
        VLOG_DEBUG(kLogTarget, "bot not in trusted_bot_ids, ignoring", kv("event_bot_id", event_bot_id));
        co_return;
      }
    }
    // A bot message outside a thread is dropped even after passing every check above.
    if (has_thread) handle(ctx, payload, event);
    co_return;
  }

  // A person's direct message needs neither a mention nor a thread.
  if (is_dm) {
    handle(ctx, payload, event);
    co_return;
  }
  // What is left is a person's channel message without a mention. It can pass only inside a
  // thread, and only if the setting does not demand mentions.
  if (s.allow_user_messages == config::AllowUsers::Mentions || !has_thread) co_return;
  const auto p = co_await slack.bot_participated_in_thread(channel_id, thread_ts);
  if (!p.participated) {
    VLOG_DEBUG(kLogTarget, "bot not involved in thread, ignoring", kv("channel_id", channel_id),
               kv("thread_ts", thread_ts));
    co_return;
  }
  // With this setting, a thread shared with other bots requires a mention, while one without them
  // does not.
  if (s.allow_user_messages == config::AllowUsers::MultibotMentions && p.multibot) {
    VLOG_DEBUG(kLogTarget, "multi-bot thread without @mention, ignoring", kv("channel_id", channel_id),
               kv("thread_ts", thread_ts));
    co_return;
  }
  handle(ctx, payload, event);
}

}  // namespace

Task<void> route_slack_event(SlackRoutingContext& ctx, const json::value& envelope) {
  // Stands in for a missing or non-object payload or event: type then comes out empty and nothing
  // is routed. Being static, it stays valid while the coroutine is suspended.
  static const json::value kEmpty = json::object{};
  const json::value* payload = detail::field(envelope, "payload");
  if (!payload || !payload->is_object()) payload = &kEmpty;
  const json::value* event = detail::field(*payload, "event");
  if (!event || !event->is_object()) event = &kEmpty;
  const std::string type = detail::str_or(*event, "type", "");
  try {
    if (type == "app_mention") {
      co_await route_mention(ctx, *payload, *event);
    } else if (type == "message") {
      co_await route_message(ctx, *payload, *event);
    }
  } catch (const boost::system::system_error&) {
    // system_error derives from std::exception, so its handler has to come first or the one below
    // would take it.
    throw;  // a cancellation (shutdown) is never swallowed
  } catch (const std::exception& e) {
    // Stops here so that one bad event does not end route_queued, which would leave later events
    // unrouted.
    VLOG_WARN(kLogTarget, "Slack event routing failed", kv("error", std::string(e.what())));
  }
}

}  // namespace velmar::core::slack
