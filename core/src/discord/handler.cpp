// The message gates, the participation check and the submission task.
#include "core/src/discord/handler.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/discord/adapter.hpp"
#include "core/src/discord/attachments.hpp"
#include "core/src/discord/commands.hpp"
#include "core/src/discord/ids.hpp"
#include "core/src/discord/rest_api.hpp"
#include "core/src/discord/text.hpp"
#include "core/src/dispatch/ambient.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/src/format/split.hpp"
#include "core/src/trust/timestamp.hpp"

namespace velmar::core::discord {

namespace json = boost::json;
using base::log::kv;
using config::AllowBots;
using config::AllowUsers;

namespace {

// Size above which the participation cache is pruned, checked after each insert. It is a trigger
// and not a hard limit: the map holds 1001 entries for a moment before the pruning starts.
constexpr std::size_t kParticipationBound = 1000;
constexpr std::uint64_t kBotTurnCap = 1000;
// Searched for as a substring in recent bot messages, to tell whether a limit notice already
// stands in the channel. A notice worded without this exact text is not recognised as one, so the
// text and this mark have to change together.
constexpr std::string_view kSoftNoticeMark = "⚠️ Bot turn limit reached";

// What the submission task owns.
struct Submission {
  // Where the answer goes; its channel_id also feeds the trust gate, the thread registry and the
  // dispatcher key. For a message answered in a new thread this differs from the channel of
  // `trigger`.
  chat::ChannelRef reply;
  chat::MessageRef trigger;
  adapter::SenderContext sender;
  std::string sender_name;
  std::string prompt;
  std::vector<acp::ContentBlock> blocks;
  // Shared ownership, like the other service pointers here, because the task can outlive both the
  // Handler::message call and the handler that started it.
  chat::ChatAdapterPtr adapter;
  std::shared_ptr<adapter::AdapterRouter> router;
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  std::shared_ptr<chat::ThreadRegistry> threads;
  media::MediaOpsPtr media;
  // A copy of the handler's setting, so the task does not refer back to the handler.
  config::SttConfig stt;
  std::vector<stt::EchoEntry> echo;
  bool is_dm = false;
  bool is_bot = false;
  bool multibot = false;
  // The one pointer here that owns nothing: the clock has to outlive the task. Handler::message
  // sets it, and run_submission dereferences it without a null check.
  const base::time::Clock* clock = nullptr;
};

// The last stage of a message, run outside Handler::message: echo, trust gate, thread
// registration, then submit. It takes the Submission by value, so everything it uses lives in its
// own coroutine frame across the suspensions.
Task<void> run_submission(Submission s) {
  // The echo comes before the trust decision: a denied person still sees it.
  if (s.stt.echo_transcript && !s.echo.empty()) {
    co_await s.media->post_echo(*s.adapter, s.reply, s.trigger, s.stt, std::move(s.echo));
  }
  // Bots skip this gate because admit_bot_author has already decided about them. People are
  // checked against the reply channel, which may be a thread created moments ago.
  if (!s.is_bot) {
    const auto decision = s.router->gate_incoming("discord", s.reply.channel_id, s.is_dm, s.sender.sender_id);
    if (decision != trust::Decision::Allow) {
      VLOG_INFO(kLogTarget, "discord message denied by trust gate", kv("sender", s.sender.sender_id),
                kv("channel", s.reply.channel_id), kv("decision", trust::name_of(decision)));
      co_return;
    }
  }
  // Comes after the gate, so a denied message registers nothing. The registry is optional.
  if (s.threads) s.threads->register_thread(s.reply.channel_id, "discord");
  const auto key = s.dispatcher->key("discord", s.reply.channel_id, s.sender.sender_id);
  dispatch::BufferedMessage m;
  m.sender_json = s.sender.to_json();
  m.sender_name = s.sender_name;
  // Has to run before the next two lines, which move the prompt and the blocks out of `s`;
  // afterwards the estimate would be taken from moved-from values.
  m.estimated_tokens = dispatch::estimate_tokens(s.prompt, s.blocks);
  m.text = std::move(s.prompt);
  m.extra_blocks = std::move(s.blocks);
  m.trigger = s.trigger;
  m.arrived_at = s.clock->now_steady();
  m.other_bot_present = s.multibot;
  // The error ends here in the log: Handler::message has handed this task to spawn and does not
  // wait for its result, so it cannot report a failure itself.
  try {
    co_await s.dispatcher->submit(key, s.reply, s.adapter, std::move(m));
  } catch (const base::Error& e) {
    VLOG_ERROR(kLogTarget, "dispatcher submit error", kv("error", e.message()));
  }
}

bool contains(const std::set<std::uint64_t>& set, std::uint64_t id) { return set.count(id) != 0; }

}  // namespace

// Gathers the sender's fields and sorts out channel and thread. With a parent given, the parent
// becomes channel_id and the channel itself becomes thread_id: channel "20" with parent "10" gives
// channel_id "10" and thread_id "20". Without one, channel "20" is channel_id and thread_id stays
// unset, which Handler::message relies on to fill it in later.
adapter::SenderContext build_sender_context(std::string sender_id, std::string sender_name, std::string display_name,
                                            std::string channel_id, std::optional<std::string> parent_channel_id,
                                            bool is_bot, std::string timestamp, std::string message_id,
                                            std::string receiver_id) {
  adapter::SenderContext s;
  s.sender_id = std::move(sender_id);
  s.sender_name = std::move(sender_name);
  s.display_name = std::move(display_name);
  s.channel = "discord";
  if (parent_channel_id) {
    s.channel_id = std::move(*parent_channel_id);
    s.thread_id = std::move(channel_id);
  } else {
    s.channel_id = std::move(channel_id);
  }
  s.is_bot = is_bot;
  s.timestamp = std::move(timestamp);
  s.message_id = std::move(message_id);
  s.receiver_id = std::move(receiver_id);
  return s;
}

// The most specific name wins: the server nickname, then the account's global name, then the
// username. A message without member data, such as one from a DM, starts at the global name.
std::string display_name_of(const Message& message) {
  if (message.member && message.member->nick) return *message.member->nick;
  if (message.author.global_name) return *message.author.global_name;
  return message.author.username;
}

// Finds the thread for an answer in three steps: use the current channel if it is a thread, else
// create a thread on the message, else join the one that another bot has just created on the same
// message. Other failures are thrown, and reply_channel turns them into "no reply".
Task<chat::ChannelRef> get_or_create_thread(const EventContext& ctx, chat::ChatAdapter& adapter,
                                            const Message& message, std::string prompt_text) {
  auto channel = co_await api::get_channel(*ctx.rest, message.channel_id);
  // Reached for a thread when look_up_channel did not mark the message as in_thread, for example a
  // mention in an ambient thread whose parent is not an allowed channel, or when the earlier
  // lookup failed. A thread cannot be started inside a thread, so the answer stays here. No
  // parent_id is set on this path.
  if (!channel.is_private() && channel.has_thread_metadata) {
    chat::ChannelRef here;
    here.platform = "discord";
    here.channel_id = id_text(message.channel_id);
    co_return here;
  }
  // An image-only or voice-only message still gets a name.
  std::string name = format::shorten_thread_name(prompt_text);
  if (name.empty() && !message.attachments.empty()) name = format::shorten_thread_name(message.attachments.front().filename);
  if (name.empty()) name = "New conversation";
  chat::ChannelRef parent;
  parent.platform = "discord";
  parent.channel_id = id_text(message.channel_id);
  const auto trigger = discord_msg_ref(message);
  // The error is kept and handled after the catch block because C++ does not allow co_await inside
  // a handler, and the recovery below has to fetch the message again.
  std::optional<base::Error> failure;
  try {
    auto created = co_await adapter.create_thread(parent, trigger, name);
    co_return created;
  } catch (const base::Error& e) {
    failure = e;
  }
  // Only the "already exists" refusal is recoverable; any other creation error goes to the caller.
  if (!is_thread_already_exists_error(*failure)) throw *failure;
  std::optional<Message> again;
  std::string refetch_error;
  try {
    // The message passed in was decoded before the other bot's thread existed, so the thread has
    // to be read from a fresh copy.
    again = co_await api::get_channel_message(*ctx.rest, message.channel_id, message.id);
  } catch (const base::Error& e) {
    refetch_error = e.message();
  }
  if (!again) throw base::Error("thread_already_exists (race), but refetch failed: " + refetch_error);
  // An id of 0 is treated like a missing thread, since it names no channel to answer in.
  if (!again->thread || again->thread->id == 0) {
    throw base::Error("thread_already_exists (race), but message has no thread after refetch");
  }
  VLOG_INFO(kLogTarget, "joining thread created by sibling bot from same trigger message",
            kv("channel_id", message.channel_id), kv("thread_id", again->thread->id));
  chat::ChannelRef joined;
  joined.platform = "discord";
  joined.channel_id = id_text(again->thread->id);
  // With parent_id set, Handler::message can tell that the answer sits in a thread and copies the
  // thread's id into the sender context.
  joined.parent_id = id_text(message.channel_id);
  co_return joined;
}

// The initialisers of adapter_ and bot_turns_ read in_, not the parameter, which has been moved
// from. Members are initialised in the order of their declaration, so in_ has to stay declared
// ahead of them.
Handler::Handler(HandlerInputs inputs)
    : in_(std::move(inputs)), adapter_(in_.adapter), bot_turns_(in_.settings.max_bot_turns),
      commands_(std::make_unique<Commands>()) {
  if (!in_.media) in_.media = media::default_media_ops();
}

// Defined here, where Commands is a complete type, as destroying a unique_ptr to it requires.
Handler::~Handler() = default;

const base::time::Clock& Handler::clock() const { return in_.clock ? *in_.clock : base::time::real_clock(); }

// Creates the adapter on first use, as the REST client arrives with the first event and not with
// the constructor. An adapter given in the inputs is used instead, and whichever is set first
// serves later events too. The plain mutex suits this function because nothing is awaited while it
// is held.
chat::ChatAdapterPtr Handler::adapter_for(const EventContext& ctx) {
  std::lock_guard lock(adapter_mu_);
  if (!adapter_) adapter_ = std::make_shared<DiscordAdapter>(ctx.rest, allowed_role_list(in_.settings.allowed_role_ids));
  return adapter_;
}

std::size_t Handler::participation_size() {
  auto g = participation_mu_.try_lock();
  return participation_.size();
}

// Answers two questions about a thread: has this bot written in it, and is another bot there. The
// first comes from a cache or, on a miss, from the thread's history. Only a positive answer is
// cached, so a thread the bot has not joined costs a request at each check. Each lock is released
// before the next is taken, and none is held during the request.
Task<Participation> Handler::bot_participated_in_thread(RestClient& rest, std::uint64_t thread_id,
                                                        std::uint64_t bot_id) {
  const std::string key = id_text(thread_id);
  const auto ttl = in_.settings.session_ttl;
  bool cached = false;
  {
    auto g = co_await participation_mu_.lock();
    auto it = participation_.find(key);
    // An entry is valid strictly below the ttl. With a ttl of 60 s, one written at 100 s still
    // counts at 159 s but not at 160 s. A hit does not renew it, so the history is read again at
    // the latest one ttl after the last fetch that found the bot.
    cached = it != participation_.end() && clock().now_steady() - it->second < ttl;
  }
  bool multibot = false;
  {
    auto g = co_await bot_seen_mu_.lock();
    auto it = bot_seen_at_.find(key);
    // Uses the same ttl, measured from the first sighting, since note_other_bots does not
    // overwrite the stored time. An older sighting leaves the answer to the multibot cache, if
    // there is one.
    multibot = it != bot_seen_at_.end() && clock().now_steady() - it->second < ttl;
  }
  if (!multibot && in_.multibot) multibot = in_.multibot->is_multibot(key);
  if (cached) co_return Participation{true, multibot};

  std::vector<Message> history;
  std::optional<std::string> error;
  try {
    history = co_await api::get_channel_messages(rest, thread_id, 100, std::nullopt);
  } catch (const base::Error& e) {
    error = e.message();
  }
  if (error) {
    VLOG_WARN(kLogTarget, "failed to fetch thread messages for participation check, rejecting (fail-closed)",
              kv("channel_id", thread_id), kv("error", *error));
    // A failed fetch counts as "did not take part" and is not cached, so the next message tries
    // again.
    co_return Participation{false, false};
  }
  const bool participated =
      std::any_of(history.begin(), history.end(), [&](const Message& m) { return m.author.id == bot_id; });
  if (!participated) co_return Participation{false, multibot};
  {
    auto g = co_await participation_mu_.lock();
    const auto now = clock().now_steady();
    participation_[key] = now;
    // Pruning has two stages: expired entries go first, and only if that is not enough does the
    // older half go as well. If 1001 entries are all fresh, the first stage removes none and the
    // second drops 1001 / 2 = 500, leaving 501. Cutting half at once keeps the sort from running
    // on each insert at the bound.
    if (participation_.size() > kParticipationBound) {
      std::erase_if(participation_, [&](const auto& e) { return now - e.second >= ttl; });
    }
    if (participation_.size() > kParticipationBound) {
      std::vector<std::pair<base::time::SteadyTime, std::string>> order;
      for (const auto& [k, t] : participation_) order.emplace_back(t, k);
      // Pairs compare by time first, so the oldest entries come to the front; equal times are
      // ordered by key.
      std::sort(order.begin(), order.end());
      const std::size_t drop = order.size() / 2;
      for (std::size_t i = 0; i < drop; ++i) participation_.erase(order[i].second);
    }
  }
  co_return Participation{true, multibot};
}

// Posts the bot-turn notice as a best effort, with REST errors swallowed. It needs an allowed
// channel or a thread of one, a bot that has taken part there, and no earlier notice among the
// latest messages. count_bot_turn calls it before the channel lookup and the other gates, so it
// makes these checks itself.
Task<void> Handler::post_limit_notice(const EventContext& ctx, const Message& msg, const std::string& text) {
  // The bot's own message can be the one that reaches the limit; nothing is posted then.
  if (msg.author.id == ctx.bot_id) co_return;
  const auto& s = in_.settings;
  bool qualifies = s.allow_all_channels || contains(s.allowed_channels, msg.channel_id);
  if (!qualifies) {
    try {
      auto ch = co_await api::get_channel(*ctx.rest, msg.channel_id);
      // A failed lookup leaves `qualifies` false, so no notice goes to a channel whose parent is
      // unknown.
      qualifies = ch.has_thread_metadata && ch.parent_id && contains(s.allowed_channels, *ch.parent_id);
    } catch (const base::Error&) {
    }
  }
  if (!qualifies) co_return;
  const auto part = co_await bot_participated_in_thread(*ctx.rest, msg.channel_id, ctx.bot_id);
  if (!part.participated) co_return;
  std::vector<Message> latest;
  try {
    // If this fetch fails, the list stays empty and the notice is still sent: a repeated notice is
    // accepted over a missing one.
    latest = co_await api::get_channel_messages(*ctx.rest, msg.channel_id, 10, std::nullopt);
  } catch (const base::Error&) {
  }
  for (const auto& m : latest) {
    // Looks for notices from any bot, not just this one, so several bots that reach the limit
    // together need not each post theirs.
    if (m.author.bot && m.content.find(kSoftNoticeMark) != std::string::npos) co_return;
  }
  try {
    // The text is sent with no_mentions() as its allowed_mentions, so that a notice about too many
    // bot messages does not ping anyone itself.
    json::object body{{"content", text}, {"allowed_mentions", no_mentions()}};
    co_await api::create_message(*ctx.rest, msg.channel_id, std::move(body));
  } catch (const base::Error&) {
  }
}

// Hands a message to the ambient buffer. Only its text, sender and arrival time go along: a
// message that has attachments but no text is buffered with empty content. in_.ambient is used
// unchecked, so callers come here only when ambient_channel is set, which implies that it exists.
Task<void> Handler::buffer_ambient(const EventContext& ctx, const Message& msg, chat::ChatAdapterPtr adapter) {
  auto text = resolve_mentions(msg.content, ctx.bot_id, in_.settings.allowed_role_ids);
  if (text.empty() && msg.attachments.empty()) co_return;
  chat::ChannelRef where;
  where.platform = "discord";
  where.channel_id = id_text(msg.channel_id);
  dispatch::AmbientMessage am;
  am.sender_name = display_name_of(msg);
  am.sender_id = id_text(msg.author.id);
  am.content = std::move(text);
  am.received_at = clock().now_steady();
  auto key = id_text(msg.channel_id);
  co_await in_.ambient->submit(std::move(key), std::move(where), std::move(am), std::move(adapter), in_.target);
}

// One message as the gates learn about it, step by step.
struct Handler::MessageCall {
  // Both references point at the parameters of Handler::message, which live in its coroutine
  // frame. A MessageCall is valid only while that call runs and must not be handed to a spawned
  // task.
  const EventContext& ctx;
  const Message& msg;
  std::uint64_t bot_id = 0;
  bool author_is_bot = false;
  bool own = false;
  std::string channel_key;
  // Null until Handler::message has counted the bot turn and dropped its own messages; the gates
  // after that point use it.
  chat::ChatAdapterPtr adapter;
  bool in_allowed_channel = false;
  bool mentioned = false;
  // What the channel lookup found.
  bool is_dm = false, is_thread = false, bot_owns = false;
  std::optional<std::uint64_t> parent_id, owner_id;
  // Narrower than is_thread: the thread must also be admitted by the channel settings. A thread
  // can have is_thread true and in_thread false.
  bool in_thread = false;
  bool ambient_channel = false;
  // Known from the participation check of an unmentioned message.
  bool multibot_known = false;
};

// Other bots' traces: the first time a bot other than this one writes in the
// channel, and the channel marked in the multibot cache.
Task<void> Handler::note_other_bots(const MessageCall& m) {
  if (!m.author_is_bot || m.own) co_return;
  {
    auto g = co_await bot_seen_mu_.lock();
    // try_emplace keeps the time of the first sighting, and later messages do not refresh it. This
    // runs before the gates, so bots whose messages are dropped afterwards are recorded too.
    bot_seen_at_.try_emplace(m.channel_key, clock().now_steady());
  }
  if (in_.multibot) in_.multibot->mark_multibot(m.channel_key);
}

// Bot-turn accounting: a bot message counts a turn (false when it is
// ignored, or answered by the limit notice); a human message with text ends
// the run of bot turns.
Task<bool> Handler::count_bot_turn(const MessageCall& m) {
  const auto& s = in_.settings;
  const auto& msg = m.msg;
  // Events run in tasks of their own, so the lock keeps counting and resetting in order. It stays
  // held while post_limit_notice runs, which takes the participation and bot-seen locks; code
  // holding either of those must therefore not wait for this one.
  auto g = co_await bot_turns_mu_.lock();
  if (m.author_is_bot) {
    auto outcome = bot_turns_.classify_bot_message(m.channel_key);
    if (outcome.kind == trust::BotTurnOutcome::Kind::Ignore) co_return false;
    if (outcome.kind == trust::BotTurnOutcome::Kind::Announce) {
      if (outcome.hard) {
        VLOG_WARN(kLogTarget, "hard bot turn limit reached", kv("channel_id", msg.channel_id), kv("turns", outcome.count));
      } else {
        VLOG_INFO(kLogTarget, "soft bot turn limit reached", kv("channel_id", msg.channel_id), kv("turns", outcome.count),
                  kv("max", s.max_bot_turns));
      }
      co_await post_limit_notice(m.ctx, msg, outcome.text);
      co_return false;
    }
  } else if ((msg.type == 0 || msg.type == 19) && !msg.content.empty()) {
    // Only message types 0 and 19 with text get here. A human message that carries just an
    // attachment leaves the run of bot turns as it was.
    bot_turns_.on_human_message(m.channel_key);
  }
  co_return true;
}

// Whether the message is in an allowed channel and mentions the bot (by user
// or, with role triggers, by one of the roles).
void Handler::read_mentions(MessageCall& m) const {
  const auto& s = in_.settings;
  const auto& msg = m.msg;
  m.in_allowed_channel = s.allow_all_channels || contains(s.allowed_channels, msg.channel_id);
  // Either sign is enough: the bot's id in the message's mention list, or the literal text. For
  // bot id 42 the text searched for is "<@42>"; the closing bracket keeps "<@421>" from matching.
  m.mentioned = std::find(msg.mentions.begin(), msg.mentions.end(), m.bot_id) != msg.mentions.end() ||
                msg.content.find("<@" + id_text(m.bot_id) + ">") != std::string::npos;
  if (!m.mentioned && !s.allowed_role_ids.empty()) {
    m.mentioned = std::any_of(msg.mention_roles.begin(), msg.mention_roles.end(),
                              [&](std::uint64_t r) { return contains(s.allowed_role_ids, r); });
  }
}

// The channel lookup: a DM, a thread (its parent and owner) or a channel; a
// failed lookup counts as a plain channel.
Task<void> Handler::look_up_channel(MessageCall& m) {
  const auto& s = in_.settings;
  const auto& msg = m.msg;
  {
    std::optional<Channel> ch;
    std::string error;
    try {
      // Fills is_dm, is_thread, parent_id, owner_id and bot_owns. When it throws they keep their
      // defaults, so even a DM is then judged as an ordinary channel, by the channel lists and not
      // by allow_dm.
      ch = co_await api::get_channel(*m.ctx.rest, msg.channel_id);
    } catch (const base::Error& e) {
      error = e.message();
    }
    if (!ch) {
      VLOG_DEBUG(kLogTarget, "to_channel failed", kv("channel_id", msg.channel_id), kv("error", error));
    } else if (ch->is_private()) {
      m.is_dm = true;
      VLOG_DEBUG(kLogTarget, "DM channel", kv("channel_id", msg.channel_id));
    } else {
      m.is_thread = ch->has_thread_metadata;
      if (m.is_thread) {
        m.parent_id = ch->parent_id;
        m.owner_id = ch->owner_id;
      }
      m.bot_owns = m.owner_id && *m.owner_id == m.bot_id;
    }
  }
  // A thread is admitted by its own id or by its parent's. With allowed_channels {10}, a message
  // in thread 20 under channel 10 has in_allowed_channel false but in_thread true. It has to come
  // after the lookup, which supplies parent_id.
  m.in_thread = m.is_thread && (s.allow_all_channels || m.in_allowed_channel ||
                                (m.parent_id && contains(s.allowed_channels, *m.parent_id)));
  if (!m.is_dm) {
    VLOG_DEBUG(kLogTarget, "thread check", kv("channel_id", msg.channel_id), kv("parent_id", m.parent_id.value_or(0)),
               kv("owner_id", m.owner_id.value_or(0)), kv("has_thread_metadata", m.is_thread),
               kv("in_thread", m.in_thread), kv("bot_owns", m.bot_owns));
  }
  m.ambient_channel = !m.is_dm && in_.ambient && in_.ambient->should_buffer(msg.channel_id, m.is_thread, m.parent_id);
}

// Bot authors: an unmentioned bot in an ambient channel is buffered or
// dropped there; otherwise a bot goes on only when it is a trusted bot that
// mentions this one, or when allow_bot_messages admits it (for "all", below
// the cap of consecutive bot messages, fail-closed) and trusted_bot_ids, if
// set, names it.
Task<bool> Handler::admit_bot_author(const MessageCall& m) {
  const auto& s = in_.settings;
  const auto& msg = m.msg;
  if (!m.author_is_bot) co_return true;
  // Tested ahead of the trust and mode settings, so in an ambient channel ambient_allow_bots alone
  // decides about an unmentioned bot. Both outcomes return false, because a buffered message must
  // not go on as a prompt.
  if (m.ambient_channel && !m.mentioned) {
    if (s.ambient_allow_bots) {
      VLOG_DEBUG(kLogTarget, "ambient early-route: bot msg buffered", kv("channel_id", msg.channel_id),
                 kv("bot_id", msg.author.id));
      co_await buffer_ambient(m.ctx, msg, m.adapter);
    } else {
      VLOG_DEBUG(kLogTarget, "ambient early-route: bot msg rejected (allow_bot_messages=false)",
                 kv("channel_id", msg.channel_id), kv("bot_id", msg.author.id));
    }
    co_return false;
  }
  // A mention by a listed bot is accepted in each mode, even Off. The list has a second role
  // further down, where it narrows what the mode lets through.
  const bool trusted_mention = m.mentioned && !s.trusted_bot_ids.empty() && contains(s.trusted_bot_ids, msg.author.id);
  if (trusted_mention) co_return true;
  if (s.allow_bot_messages == AllowBots::Off) co_return false;
  if (s.allow_bot_messages == AllowBots::Mentions && !m.mentioned) co_return false;
  if (s.allow_bot_messages == AllowBots::All) {
    std::vector<Message> history;
    std::optional<std::string> error;
    try {
      history = co_await api::get_channel_messages(*m.ctx.rest, msg.channel_id, 100, msg.id);
    } catch (const base::Error& e) {
      error = e.message();
    }
    if (error) {
      VLOG_WARN(kLogTarget, "failed to fetch history for bot turn cap, rejecting (fail-closed)",
                kv("channel_id", msg.channel_id), kv("error", *error));
      co_return false;
    }
    // Newest first by id, since Discord ids grow with time; the loop below depends on this order
    // to measure the latest run.
    std::sort(history.begin(), history.end(), [](const Message& a, const Message& b) { return a.id > b.id; });
    std::uint64_t count = 0;
    // Counts bot messages back from the newest and stops at the first one from a person or from
    // this bot. From newest to oldest, bot, bot, person, bot gives 2.
    for (const auto& h : history) {
      if (!h.author.bot || h.author.id == m.bot_id) break;
      ++count;
    }
    if (count >= kBotTurnCap) {
      VLOG_WARN(kLogTarget, "bot turn cap reached, ignoring", kv("channel_id", msg.channel_id), kv("cap", kBotTurnCap));
      co_return false;
    }
  }
  // An empty list means no restriction: any bot that the mode has admitted passes.
  if (!s.trusted_bot_ids.empty() && !contains(s.trusted_bot_ids, msg.author.id)) {
    VLOG_DEBUG(kLogTarget, "bot not in trusted_bot_ids, ignoring", kv("bot_id", msg.author.id));
    co_return false;
  }
  co_return true;
}

// Channel admission: a DM when allow_dm is on; elsewhere an allowed channel,
// a thread of one, or an ambient channel.
bool Handler::admit_channel(const MessageCall& m) const {
  const auto& s = in_.settings;
  // For a DM allow_dm alone decides; the channel lists are not consulted.
  if (m.is_dm) {
    if (!s.allow_dm) {
      VLOG_DEBUG(kLogTarget, "DM rejected (allow_dm=false)", kv("channel_id", m.msg.channel_id));
      return false;
    }
    return true;
  }
  return m.in_allowed_channel || m.in_thread || m.ambient_channel;
}

// Ambient channels: a mention ends the channel's buffer and goes on as a
// prompt; anything else is buffered (a bot's only when ambient admits bots)
// and goes no further.
Task<bool> Handler::route_ambient(const MessageCall& m) {
  if (!m.ambient_channel) co_return true;
  if (m.mentioned) {
    // The mention is answered on its own, so what was buffered before it is thrown away and not
    // answered a second time. The message then passes admit_unmentioned because it is mentioned.
    co_await in_.ambient->discard_buffer(m.channel_key);
    co_return true;
  }
  if (m.author_is_bot && !in_.settings.ambient_allow_bots) co_return false;
  co_await buffer_ambient(m.ctx, m.msg, m.adapter);
  co_return false;
}

// Unmentioned messages outside DMs, by allow_user_messages: never; in a
// thread the bot owns or took part in; or that, and only while no other bot
// is in the thread.
Task<bool> Handler::admit_unmentioned(MessageCall& m) {
  // A mention or a DM addresses the bot directly, so allow_user_messages applies to neither. Bot
  // authors that passed their own gate are subject to the rest as well.
  if (m.mentioned || m.is_dm) co_return true;
  const auto& msg = m.msg;
  switch (in_.settings.allow_user_messages) {
    case AllowUsers::Mentions:
      co_return false;
    case AllowUsers::Involved: {
      if (!m.in_thread) co_return false;
      // Owning the thread is enough in this mode, which saves the cache lookup and a possible
      // history request.
      if (!m.bot_owns) {
        const auto p = co_await bot_participated_in_thread(*m.ctx.rest, msg.channel_id, m.bot_id);
        if (!p.participated) {
          VLOG_DEBUG(kLogTarget, "bot not involved in thread, ignoring", kv("channel_id", msg.channel_id));
          co_return false;
        }
      }
      break;
    }
    case AllowUsers::MultibotMentions: {
      if (!m.in_thread) co_return false;
      // Asked even when the bot owns the thread, unlike in the Involved case, because the multibot
      // half of the result is needed too.
      const auto p = co_await bot_participated_in_thread(*m.ctx.rest, msg.channel_id, m.bot_id);
      if (!m.bot_owns && !p.participated) {
        VLOG_DEBUG(kLogTarget, "bot not involved in thread, ignoring", kv("channel_id", msg.channel_id));
        co_return false;
      }
      if (p.multibot) {
        VLOG_DEBUG(kLogTarget, "multi-bot thread, requiring @mention", kv("channel_id", msg.channel_id));
        co_return false;
      }
      m.multibot_known = p.multibot;
      break;
    }
  }
  co_return true;
}

// People outside the allow-list get one 🚫 reaction and nothing else.
Task<bool> Handler::admit_person(const MessageCall& m) {
  // Bots pass because admit_bot_author has already judged them; for people either allow_all_users
  // or the list is enough.
  const auto& s = in_.settings;
  const auto& msg = m.msg;
  if (m.author_is_bot || s.allow_all_users || contains(s.allowed_users, msg.author.id)) co_return true;
  VLOG_INFO(kLogTarget, "denied user, ignoring", kv("user_id", msg.author.id));
  try {
    const auto ref = discord_msg_ref(msg);
    // A courtesy only: if the reaction cannot be added, the person is still denied.
    co_await m.adapter->add_reaction(ref, "🚫");
  } catch (const base::Error&) {
  }
  co_return false;
}

// Where the answer goes: the thread or DM itself, else a thread started from
// the message (nullopt when it cannot be made).
Task<std::optional<chat::ChannelRef>> Handler::reply_channel(const MessageCall& m, const std::string& prompt) {
  // Also the point where a new thread comes into being, so it runs after all the gates in
  // Handler::message. An in_thread message or a DM costs no request here.
  chat::ChannelRef reply;
  if (m.in_thread || m.is_dm) {
    reply.platform = "discord";
    reply.channel_id = m.channel_key;
    // Set for threads only; look_up_channel leaves parent_id empty for a DM.
    if (m.parent_id) reply.parent_id = id_text(*m.parent_id);
    co_return reply;
  }
  std::optional<std::string> error;
  try {
    // The prompt is passed along to name the thread, and stays with the caller, which still needs
    // it for the submission.
    reply = co_await get_or_create_thread(m.ctx, *m.adapter, m.msg, prompt);
  } catch (const base::Error& e) {
    error = e.message();
  }
  if (error) {
    VLOG_ERROR(kLogTarget, "failed to create thread", kv("error", *error));
    co_return std::nullopt;
  }
  co_return reply;
}

// The images that could not be read, told to the user in the reply channel.
Task<void> Handler::warn_failed_images(const MessageCall& m, const chat::ChannelRef& reply,
                                       const std::vector<std::string>& failed_images) {
  if (failed_images.empty()) co_return;
  const auto warning = image_warning(failed_images);
  std::optional<std::string> error;
  try {
    // A failed warning is logged and the message goes on with the images that could be read.
    auto sent = co_await m.adapter->send_message(reply, warning);
    (void)sent;
  } catch (const base::Error& e) {
    error = e.message();
  }
  if (error) VLOG_WARN(kLogTarget, "failed to send image warning to user", kv("error", *error));
}

// Whether another bot is in the conversation: known from the participation
// check, seen in this channel, or in the multibot cache.
Task<bool> Handler::other_bot_present(const MessageCall& m) {
  // The answer goes into the buffered message as other_bot_present. Unlike
  // bot_participated_in_thread, this check applies no ttl to bot_seen_at_, so a sighting of any
  // age counts. It asks about the channel the message came from, not about a newly created thread.
  bool multibot = m.multibot_known;
  {
    auto g = co_await bot_seen_mu_.lock();
    multibot = multibot || bot_seen_at_.count(m.channel_key) != 0;
  }
  if (!multibot && in_.multibot) multibot = in_.multibot->is_multibot(m.channel_key);
  co_return multibot;
}

// Runs the gates in a fixed order, each able to end the message, then builds the submission.
// Traces of other bots and turn counts come first, so that messages dropped later are still
// accounted for. The channel lookup comes before the gates that read its flags, and attachments
// and thread creation wait until everything has been admitted.
Task<void> Handler::message(EventContext ctx, Message msg) {
  // Keeps the handler alive across the suspensions below, whatever happens to the caller's pointer
  // meanwhile.
  auto self = shared_from_this();
  const auto& s = in_.settings;
  MessageCall m{ctx, msg};
  m.bot_id = ctx.bot_id;
  m.author_is_bot = msg.author.bot;
  m.own = msg.author.id == m.bot_id;
  m.channel_key = id_text(msg.channel_id);

  co_await note_other_bots(m);
  const bool counted = co_await count_bot_turn(m);
  // The bot's own messages stop here and not earlier, so they still reach the turn counter.
  if (!counted || m.own) co_return;
  m.adapter = adapter_for(ctx);
  read_mentions(m);
  // An unmentioned bot goes no further (and costs no channel lookup) unless
  // ambient mode or allow_bot_messages = "all" may take it.
  if (m.author_is_bot && !m.mentioned && !in_.ambient && s.allow_bot_messages != AllowBots::All) co_return;
  // From here on the thread, DM and ambient flags are valid; the gates that follow read them.
  co_await look_up_channel(m);
  const bool bot_admitted = co_await admit_bot_author(m);
  if (!bot_admitted || !admit_channel(m)) co_return;
  const bool past_ambient = co_await route_ambient(m);
  if (!past_ambient) co_return;
  const bool unmentioned_admitted = co_await admit_unmentioned(m);
  if (!unmentioned_admitted) co_return;
  const bool person_admitted = co_await admit_person(m);
  if (!person_admitted) co_return;

  auto prompt = resolve_mentions(msg.content, m.bot_id, s.allowed_role_ids);
  // With no text left after mention resolution and no attachments there is nothing to ask, and
  // this returns before a thread would be created.
  if (prompt.empty() && msg.attachments.empty()) co_return;
  std::optional<std::string> parent_text;
  // Tests is_thread and not in_thread, so the sender context names the parent even for a thread
  // that was admitted only as an ambient channel.
  if (m.is_thread && m.parent_id) parent_text = id_text(*m.parent_id);
  auto sender = build_sender_context(id_text(msg.author.id), msg.author.username, display_name_of(msg), m.channel_key,
                                     parent_text, m.author_is_bot, snowflake_time(msg.id), id_text(msg.id),
                                     id_text(m.bot_id));
  AttachmentResult pass;
  // Done before the reply channel is known; the images that failed are therefore kept in `pass`
  // and reported once there is a channel to write to.
  if (!msg.attachments.empty()) pass = co_await process_attachments(*in_.media, *m.adapter, msg, s.stt, in_.filestore.get());
  std::vector<acp::ContentBlock> blocks = std::move(pass.blocks);
  VLOG_DEBUG(kLogTarget, "processing", kv("num_extra_blocks", blocks.size()), kv("num_attachments", msg.attachments.size()),
             kv("in_thread", m.in_thread));
  const auto reply = co_await reply_channel(m, prompt);
  // Without a place to answer the message ends here; reply_channel has already logged the reason.
  if (!reply) co_return;
  co_await warn_failed_images(m, *reply, pass.failed_images);
  const bool multibot = co_await other_bot_present(m);
  // A message answered in a new thread names it.
  if (!sender.thread_id && reply->parent_id) sender.thread_id = reply->channel_id;

  // Everything the task needs is copied or moved in, because ctx, msg and `m` are gone once this
  // function returns.
  Submission sub;
  sub.reply = *reply;
  sub.trigger = discord_msg_ref(msg);
  sub.sender = std::move(sender);
  sub.sender_name = msg.author.username;
  sub.prompt = std::move(prompt);
  // The blocks and the prompt are moved last, after logging, thread naming and the image warning
  // have had their use of them.
  sub.blocks = std::move(blocks);
  sub.adapter = m.adapter;
  sub.router = in_.router;
  sub.dispatcher = in_.dispatcher;
  sub.threads = in_.threads;
  sub.media = in_.media;
  sub.stt = s.stt;
  sub.echo = std::move(pass.echo);
  sub.is_dm = m.is_dm;
  sub.is_bot = m.author_is_bot;
  sub.multibot = multibot;
  sub.clock = &clock();
  auto ex = co_await boost::asio::this_coro::executor;
  auto task = run_submission(std::move(sub));
  // The submission is spawned and not awaited, so a slow echo or dispatcher does not keep this
  // call open.
  base::async::spawn(ex, std::move(task), "discord submission");
}

// Turns a mapped emoji on a message in a thread into a prompt. The checks that need only the event
// come first, the REST lookups after them, and the user lookup runs in the spawned task.
Task<void> Handler::reaction_add(EventContext ctx, ReactionEvent r) {
  auto self = shared_from_this();
  const auto& s = in_.settings;
  const auto bot_id = ctx.bot_id;
  if (r.user_id && *r.user_id == bot_id) co_return;
  // A custom emoji has an id and a Unicode one only a name. The mapping is keyed by that name, so
  // a custom emoji that shares a name with a key must not match.
  if (r.emoji.id || !r.emoji.name) {
    VLOG_DEBUG(kLogTarget, "ignoring non-unicode reaction",
               kv("emoji", fmt::format("id={} name={}", r.emoji.id.value_or(0), r.emoji.name.value_or(""))));
    co_return;
  }
  const auto& mapping = in_.router->reactions().mapping;
  auto hit = mapping.find(*r.emoji.name);
  if (hit == mapping.end()) co_return;
  const std::string prompt = hit->second;
  if (!r.user_id) co_return;
  // Member data may be missing, so false here means "not known to be a bot". The task below asks
  // for the user and repeats the bot checks in that case.
  const bool member_bot = r.member && r.member->user && r.member->user->bot;
  if (member_bot) {
    if (s.allow_bot_messages != AllowBots::All) co_return;
    if (!s.trusted_bot_ids.empty() && !contains(s.trusted_bot_ids, *r.user_id)) co_return;
  }
  auto adapter = adapter_for(ctx);
  // A reaction cannot mention the bot, so the mode that demands a mention rules reactions out.
  if (s.allow_user_messages == AllowUsers::Mentions) co_return;
  const bool allowed = s.allow_all_channels || contains(s.allowed_channels, r.channel_id);
  std::optional<Channel> ch;
  try {
    ch = co_await api::get_channel(*ctx.rest, r.channel_id);
  } catch (const base::Error&) {
  }
  // Reactions count only in threads; a failed lookup is treated as "not a thread".
  if (!ch || ch->is_private() || !ch->has_thread_metadata) co_return;
  if (!allowed && !(ch->parent_id && contains(s.allowed_channels, *ch->parent_id))) co_return;
  chat::ChannelRef reply;
  reply.platform = "discord";
  reply.channel_id = id_text(r.channel_id);
  if (ch->parent_id) reply.parent_id = id_text(*ch->parent_id);
  const auto p = co_await bot_participated_in_thread(*ctx.rest, r.channel_id, bot_id);
  bool accept = false;
  if (s.allow_user_messages == AllowUsers::Involved) accept = p.participated;
  if (s.allow_user_messages == AllowUsers::MultibotMentions) {
    // In a thread with other bots, a reaction is taken as meant for this bot only when it sits on
    // one of this bot's messages. If the event does not name the message's author, it is refused
    // there.
    accept = p.participated && (!p.multibot || (r.message_author_id && *r.message_author_id == bot_id));
  }
  if (!accept) co_return;

  // The reaction task.
  auto task = [](std::shared_ptr<Handler> h, EventContext c, ReactionEvent ev, chat::ChannelRef where,
                 std::string text, chat::ChatAdapterPtr ad, bool from_member_bot, bool multibot) -> Task<void> {
    // The lambda captures nothing and receives all its data by value. Parameters are copied into
    // the coroutine frame, whereas captures would stay in the temporary closure, which is
    // destroyed before the task finishes. `h` keeps the handler and its settings alive.
    const auto& st = h->in_.settings;
    const std::uint64_t uid = *ev.user_id;
    // The id stands in for both names, so a failed user lookup still leaves a usable sender.
    std::string name = id_text(uid), display = id_text(uid);
    bool is_bot = from_member_bot;
    try {
      auto u = co_await api::get_user(*c.rest, uid);
      name = u.username;
      display = u.global_name.value_or(u.username);
      is_bot = u.bot;
    } catch (const base::Error&) {
    }
    if (is_bot) {
      // A bot known from the member data passed these same checks before the task started; only
      // one first recognised by the user lookup is checked here.
      if (!from_member_bot) {
        if (st.allow_bot_messages != AllowBots::All) co_return;
        if (!st.trusted_bot_ids.empty() && !contains(st.trusted_bot_ids, uid)) co_return;
      }
    } else if (!st.allow_all_users && !contains(st.allowed_users, uid)) {
      // Dropped silently, without the 🚫 reaction that admit_person gives to a denied message.
      co_return;
    }
    // The trigger is the message that was reacted to, as the reaction has no message id of its
    // own. The same id goes into the sender context, while its timestamp is the present time and
    // not that message's.
    chat::MessageRef trigger;
    trigger.channel.platform = "discord";
    trigger.channel.channel_id = id_text(ev.channel_id);
    trigger.message_id = id_text(ev.message_id);
    auto sender = build_sender_context(id_text(uid), name, display, id_text(ev.channel_id), where.parent_id, is_bot,
                                       trust::now_iso8601(h->clock()), id_text(ev.message_id), id_text(c.bot_id));
    if (h->in_.threads) h->in_.threads->register_thread(where.channel_id, "discord");
    const auto key = h->in_.dispatcher->key("discord", where.channel_id, id_text(uid));
    dispatch::BufferedMessage m;
    m.sender_json = sender.to_json();
    m.sender_name = name;
    // A rough estimate of one token per four bytes, plus one so that it is not zero: a text of 20
    // bytes gives 6. It has to be read before the next line moves the text away.
    m.estimated_tokens = text.size() / 4 + 1;
    m.text = std::move(text);
    m.trigger = trigger;
    m.arrived_at = h->clock().now_steady();
    m.other_bot_present = multibot;
    // As in run_submission, a submit error is logged here because the task is spawned and not
    // awaited.
    try {
      co_await h->in_.dispatcher->submit(key, where, ad, std::move(m));
    } catch (const base::Error& e) {
      VLOG_ERROR(kLogTarget, "reaction mapping dispatcher submit error", kv("error", e.message()));
    }
  }(self, ctx, r, reply, prompt, adapter, member_bot, p.multibot);
  auto ex = co_await boost::asio::this_coro::executor;
  base::async::spawn(ex, std::move(task), "discord reaction task");
}

}  // namespace velmar::core::discord
