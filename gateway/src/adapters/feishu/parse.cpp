/*
 * Turns a Feishu envelope into a gateway event, or into nothing at the first gate that refuses it,
 * and keeps the thread maps behind the mention gate. record_participation stores when the bot last
 * replied in a thread; detect_and_mark_multibot reads that and gives the answer that
 * parse_message_event takes as `involved`, so it has to run first. Each map has its own mutex, and
 * the two are never held together.
 */
#include "gateway/src/adapters/feishu/parse.hpp"

#include <algorithm>
#include <chrono>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "gateway/src/adapters/feishu/log_detail.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Whether `since` is fewer than `ttl` whole seconds before now.
bool younger_than(base::time::SteadyTime since, std::uint64_t ttl, base::time::SteadyTime now) {
  // An instant at or after now counts as age 0, which avoids a negative number in the unsigned
  // cast. At TTL 0 nothing is young.
  const auto secs =
      now <= since ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
  return secs < ttl;
}

// A top-level string member of the content, else nothing.
const boost::json::string* content_string(const boost::json::value& c, std::string_view key) {
  const auto* obj = c.if_object();
  const auto* v = obj ? obj->if_contains(key) : nullptr;
  return v ? v->if_string() : nullptr;
}

struct TextAndMedia {
  std::string text;
  std::vector<MediaRef> media;
};

// The post's text pieces joined with nothing between them, and its images.
TextAndMedia read_post(const boost::json::value& c, const std::string& message_id) {
  TextAndMedia out;
  const auto* obj = c.if_object();
  const auto* paragraphs = obj ? obj->if_contains("content") : nullptr;
  // A post without a paragraph array gives empty text and no media, yet is not dropped here: only
  // nullopt from read_content drops a message.
  if (!paragraphs || !paragraphs->is_array()) return out;
  for (const auto& p : paragraphs->get_array()) {
    if (!p.is_array()) continue;
    for (const auto& element : p.get_array()) {
      const auto* tag = content_string(element, "tag");
      if (!tag) continue;
      // A link gives its label only; its target is not read. The pieces "see " and a link labelled
      // "docs" become "see docs". Elements with other tags, apart from images, add nothing.
      if (*tag == "text" || *tag == "a") {
        if (const auto* t = content_string(element, "text")) out.text.append(t->data(), t->size());
      } else if (*tag == "img") {
        if (const auto* k = content_string(element, "image_key")) out.media.push_back(ImageRef{message_id, std::string(*k)});
      }
    }
  }
  return out;
}

// The content's text and media by message type; nullopt drops the message.
std::optional<TextAndMedia> read_content(std::string_view type, const boost::json::value& c,
                                         const std::string& message_id) {
  if (type == "text") {
    TextAndMedia out;
    if (const auto* t = content_string(c, "text")) out.text = std::string(*t);
    // Trimming serves only this test. The text goes on untrimmed, because cutting out a mention
    // can leave new space at its ends.
    if (base::text::trim(out.text).empty()) return std::nullopt;
    return out;
  }
  if (type == "post") return read_post(c, message_id);
  // File and audio both use "file_key". The caller admits five types only, so whatever is neither
  // image nor file below is audio.
  const auto* key = content_string(c, type == "image" ? "image_key" : "file_key");
  if (!key) return std::nullopt;
  TextAndMedia out;
  if (type == "image") {
    out.media.push_back(ImageRef{message_id, std::string(*key)});
  } else if (type == "file") {
    const auto* name = content_string(c, "file_name");
    out.media.push_back(FileRef{message_id, std::string(*key), name ? std::string(*name) : std::string("unknown")});
  } else {
    out.media.push_back(AudioRef{message_id, std::string(*key)});
  }
  return out;
}

bool mentions_bot(const std::vector<std::string>& mentions, const std::optional<std::string>& bot) {
  return bot && contains(mentions, *bot);
}

}  // namespace

std::pair<std::string, std::vector<std::string>> extract_mentions(std::string_view text,
                                                                  const std::vector<FeishuMention>& mentions,
                                                                  const std::optional<std::string>& bot_open_id) {
  std::string out(text);
  std::vector<std::string> ids;
  for (const auto& m : mentions) {
    if (!m.id || !m.id->open_id) continue;
    // The bot's own id is recorded as well, since the mention gates search this list for it.
    ids.push_back(*m.id->open_id);
    if (bot_open_id && *bot_open_id == *m.id->open_id && m.key && !m.key->empty()) {
      // With the key "@_user_1", the text "@_user_1 hi" becomes " hi", and the caller trims it.
      // Keys of other users stay in the text.
      if (auto at = out.find(*m.key); at != std::string::npos) out.erase(at, m.key->size());
    }
  }
  return {std::move(out), std::move(ids)};
}

std::optional<ParsedMessage> parse_message_event(const FeishuEventEnvelope& envelope,
                                                 const std::optional<std::string>& bot_open_id,
                                                 const FeishuConfig& config, bool involved,
                                                 const base::time::Clock& clock) {
  if (!envelope.header || !envelope.event || !envelope.event->message || !envelope.event->sender) return std::nullopt;
  const auto& msg = *envelope.event->message;
  const auto& sender = *envelope.event->sender;
  // A message without a type is read as text.
  const std::string type = msg.message_type.value_or("text");
  if (type != "text" && type != "post" && type != "image" && type != "file" && type != "audio") return std::nullopt;
  if (sender.sender_type && (*sender.sender_type == "bot" || *sender.sender_type == "app")) return std::nullopt;
  if (!sender.sender_id || !sender.sender_id->open_id) return std::nullopt;
  const std::string& open_id = *sender.sender_id->open_id;
  // Drops the bot's own messages, which could otherwise make it answer itself.
  if (bot_open_id && *bot_open_id == open_id) return std::nullopt;
  const bool trusted_bot = contains(config.trusted_bot_ids, open_id);
  // A trusted bot is judged by allow_bots alone and skips the user list. For other senders an
  // empty allowed_users admits everyone.
  if (trusted_bot ? config.allow_bots == AllowBots::Off
                  : !config.allowed_users.empty() && !contains(config.allowed_users, open_id))
    return std::nullopt;
  if (!msg.chat_id) return std::nullopt;
  // A chat without a type counts as a group, so the group gates apply to it.
  const bool direct = msg.chat_type && *msg.chat_type == "p2p";
  if (!direct && !config.allowed_groups.empty() && !contains(config.allowed_groups, *msg.chat_id)) return std::nullopt;
  if (!msg.content) return std::nullopt;
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // The content is text written by the sender, so its nesting is bounded. Deeper content sets `ec`
  // and the message is dropped.
  opts.max_depth = 64;
  const auto content = boost::json::parse(*msg.content, ec, {}, opts);
  if (ec) return std::nullopt;
  if (!msg.message_id) return std::nullopt;
  auto read = read_content(type, content, *msg.message_id);
  if (!read) return std::nullopt;
  // A named empty list lets the conditional below yield a reference; a temporary there would force
  // a copy of the mentions.
  static const std::vector<FeishuMention> kNoMentions;
  auto [text, mention_ids] = extract_mentions(read->text, msg.mentions ? *msg.mentions : kNoMentions, bot_open_id);
  const std::string trimmed(base::text::trim(text));
  // A text holding nothing but the bot's mention ends here. Other types may have empty text, as
  // their media can be the whole message.
  if (type == "text" && trimmed.empty()) return std::nullopt;
  const auto thread = thread_key(msg);
  // Groups need a mention unless the sender is a trusted bot, or the message lies in a thread
  // where `involved` is true. While the bot's own id is unknown, a mention cannot be recognised
  // and the gate stays open.
  if (!direct && config.require_mention && !trusted_bot && !(involved && thread) && bot_open_id &&
      !mentions_bot(mention_ids, bot_open_id))
    return std::nullopt;
  // In this mode a trusted bot must mention the bot even in a direct chat, and `involved` does not
  // excuse it.
  if (trusted_bot && config.allow_bots == AllowBots::Mentions && bot_open_id && !mentions_bot(mention_ids, bot_open_id))
    return std::nullopt;
  schema::ChannelInfo channel;
  channel.id = *msg.chat_id;
  channel.type = direct ? "direct" : "group";
  channel.thread_id = thread;
  // The sender's open_id fills all three text fields, as the event carries no display name for the
  // sender.
  schema::SenderInfo who{open_id, open_id, open_id, trusted_bot};
  ParsedMessage out{schema::GatewayEvent::create(clock, "feishu", std::move(channel), std::move(who), trimmed,
                                                 *msg.message_id, std::move(mention_ids)),
                    std::move(read->media)};
  return out;
}

bool detect_and_mark_multibot(const FeishuEventEnvelope& envelope, const std::optional<std::string>& bot_open_id,
                              const FeishuConfig& config, ThreadMap& participation, ThreadMap& multibot_threads,
                              const base::time::Clock& clock) {
  if (!envelope.event || !envelope.event->message) return false;
  const auto& msg = *envelope.event->message;
  const auto thread = thread_key(msg);
  if (!thread) return false;
  const auto ttl = config.session_ttl_secs;
  const auto now = clock.now_steady();
  {
    std::lock_guard lock(participation.mu);
    auto it = participation.entries.find(*thread);
    // A thread without a recent reply from the bot stops here, so it is neither let through nor
    // marked. At TTL 0 every thread stops here.
    if (it == participation.entries.end() || !younger_than(it->second, ttl, now)) return false;
  }
  if (msg.mentions) {
    bool detected = false;
    const std::string bot = bot_open_id.value_or("");
    for (const auto& m : *msg.mentions) {
      if (!m.id || !m.id->open_id) continue;
      const auto& id = *m.id->open_id;
      // When trusted bots are configured, only their ids mark a thread. Otherwise a mentioned id
      // that is neither the bot nor an allowed user does. With both lists empty nothing is
      // detected.
      if (!config.trusted_bot_ids.empty()) {
        detected = detected || contains(config.trusted_bot_ids, id);
      } else if (!config.allowed_users.empty()) {
        detected = detected || (id != bot && !contains(config.allowed_users, id));
      }
    }
    if (detected) {
      VLOG_INFO(detail::kTarget, "multibot thread detected via @mention", base::log::kv("thread_id", *thread));
      std::lock_guard lock(multibot_threads.mu);
      multibot_threads.entries.emplace(*thread, now);
      if (multibot_threads.entries.size() > 1000) {
        std::erase_if(multibot_threads.entries, [&](const auto& e) { return !younger_than(e.second, ttl, now); });
      }
    }
  }
  // Marking comes before this choice, so threads are marked in every mode, although only
  // MultibotMentions reads the marks.
  switch (config.allow_user_messages) {
    case AllowUserMessages::Involved:
      return true;
    case AllowUserMessages::Mentions:
      return false;
    case AllowUserMessages::MultibotMentions:
      break;
  }
  std::lock_guard lock(multibot_threads.mu);
  auto it = multibot_threads.entries.find(*thread);
  // Passes unless the thread carries a young mark. A thread first marked by this very message
  // therefore already needs a mention.
  return !(it != multibot_threads.entries.end() && younger_than(it->second, ttl, now));
}

void record_participation(ThreadMap& participation, const std::string& thread, std::uint64_t session_ttl_secs,
                          const base::time::Clock& clock) {
  // At TTL 0 no entry would ever count as young, so storing one would be useless.
  if (session_ttl_secs == 0) return;
  const auto now = clock.now_steady();
  std::lock_guard lock(participation.mu);
  // Overwrites the old instant, so each reply starts the TTL afresh.
  participation.entries[thread] = now;
  auto& entries = participation.entries;
  if (entries.size() <= 1000) return;
  std::erase_if(entries, [&](const auto& e) { return !younger_than(e.second, session_ttl_secs, now); });
  if (entries.size() <= 1000) return;
  // Keys are copied, since the loop at the end erases the map entries they come from.
  std::vector<std::pair<base::time::SteadyTime, std::string>> by_age;
  by_age.reserve(entries.size());
  for (const auto& [k, t] : entries) by_age.emplace_back(t, k);
  std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Runs only when over 1,000 young threads remain: of 1,001 the oldest 500 go and 501 stay.
  // Halving leaves room, so the sort is not repeated at each new thread.
  const auto drop = by_age.size() / 2;
  for (std::size_t i = 0; i < drop; ++i) entries.erase(by_age[i].second);
}

}  // namespace velmar::gateway::adapters::feishu
