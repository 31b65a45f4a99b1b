/*
 * Turns one Slack message event into a submission to the dispatcher, or drops it on the way.
 * handle_message reads the fields, applies the channel list, then for people the user list and the
 * trust gate, and only after that strips the bot's mention and fetches files. collect_files sorts
 * the files into audio, text, image, video or other, and returns prompt blocks, echo entries and
 * failed image names in a FileOutcome. The URL helpers decide whether a file is fetched and
 * whether the request carries the bot token. Because the gates run first, a refused sender causes
 * no downloads.
 */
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
#include "core/src/media/media_ops.hpp"
#include "core/src/slack/json_util.hpp"
#include "core/src/trust/timestamp.hpp"
#include "base/json/write.hpp"

namespace velmar::core::slack {

namespace json = boost::json;
using base::log::kv;

bool is_dm_channel(std::string_view channel_id) { return !channel_id.empty() && channel_id.front() == 'D'; }

bool text_mentions_uid(std::string_view text, std::string_view uid) {
  const std::string prefix = "<@" + std::string(uid);
  for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    const std::size_t next = at + prefix.size();
    // The character after the id must end it, or a longer id would match: with uid "U1", "<@U12>"
    // has '2' here and is passed over, while "<@U1>" and "<@U1|bot>" count.
    if (next < text.size() && (text[next] == '>' || text[next] == '|')) return true;
  }
  return false;
}

// Copies the text between mentions and skips the mentions themselves. With id "U1", "<@U1> hi
// <@U1|bot>" leaves " hi ", which is trimmed to "hi". Without a known id nothing can be
// recognised, so the text is only trimmed. Mentions of other users stay.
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
    // A labelled mention ends at the next '>'. If there is none, control falls through and the
    // prefix is kept as ordinary text.
    if (next < text.size() && text[next] == '|') {
      const std::size_t close = text.find('>', next + 1);
      if (close != std::string_view::npos) {
        pos = close + 1;
        continue;
      }
    }
    out.append(prefix);
    // Moving past the prefix guarantees progress; otherwise the same longer id or unclosed mention
    // would be found again without end.
    pos = next;
  }
  out.append(text.substr(pos));
  return std::string(base::text::trim(out));
}

// With no ';', find gives npos and substr keeps the whole string. "text/plain; charset=utf-8"
// becomes "text/plain"; letter case is left as it is.
std::string strip_mime_params(std::string_view mime) {
  return std::string(base::text::trim(mime.substr(0, mime.find(';'))));
}

std::string slack_file_download_url(const json::object& file) {
  if (const auto* u = detail::str(file, "url_private_download")) return std::string(*u);
  if (const auto* u = detail::str(file, "url_private")) return std::string(*u);
  return {};
}

// The name is shown between backticks in a Slack message, so a backtick in it would close the code
// span early, and '<', '>' and '&' are Slack's control characters. "a`<b>.png" becomes
// "a'(b).png".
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
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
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

// Parses the URL rather than searching the string, so a Slack name in the path or query has no
// effect. Scheme and host are lowercased first because both are case-insensitive. An unparsable
// URL gets no token.
bool slack_file_url_gets_token(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || ascii_lower(std::string(u->scheme())) != "https") return false;
  if (u->host_type() != boost::urls::host_type::name) return false;
  const std::string host = ascii_lower(std::string(u->encoded_host()));
  constexpr std::string_view kDomain = "slack.com";
  // A suffix match alone is not enough; the character before it must be a dot. In
  // "files.slack.com" index 15 - 9 - 1 = 5 is '.', so it passes; in "notslack.com" index 12 - 9 -
  // 1 = 2 is 't', so it does not.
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

// Serialises the sender context with the key "thread_id" renamed to "thread_ts". The value is
// taken out before the erase, since the erase invalidates the iterator. A context without that key
// is written unchanged.
std::string sender_json(const adapter::SenderContext& ctx) {
  json::object o = ctx.to_json_object();
  if (auto it = o.find("thread_id"); it != o.end()) {
    json::value v = it->value();
    o.erase(it);
    o["thread_ts"] = std::move(v);
  }
  return base::json::to_sorted_json(json::value(std::move(o)));
}

}  // namespace

namespace {

// Holds references only. They point into handle_message's coroutine frame, which stays alive
// because it awaits collect_files; do not keep a copy beyond that await or run the collection
// detached.
struct FileInputs {
  const SlackSettings& settings;
  const SlackServices& services;
  const chat::MessageRef& trigger;
  const base::log::Secret& bot_token;
};

// blocks go into the prompt, echo gets one entry per transcription attempt, and failed_names feeds
// the warning sent back to the thread.
struct FileOutcome {
  std::vector<acp::ContentBlock> blocks;
  std::vector<stt::EchoEntry> echo;
  std::vector<std::string> failed_names;
};

// A non-negative integer, else 0 (a wrong type counts as absent).
std::uint64_t declared_size(const json::object& file) {
  const auto* v = file.if_contains("size");
  if (!v) return 0;
  // Boost.JSON stores integers as signed when they fit and as unsigned above that, so both kinds
  // are read. -5, 12.0 and "12" all give 0, which the text budget check treats as an undeclared
  // size.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

std::string url_host(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  return u ? std::string(u->encoded_host()) : std::string();
}

// The bot token only for an https Slack host; any other download is told
// apart in the log (the host only, never the URL).
media::Bearer bearer_for(const FileInputs& in, const std::string& url, const std::string& name) {
  if (slack_file_url_gets_token(url)) return in.bot_token;
  VLOG_WARN(kLogTarget, "Slack file URL is not an https Slack host; downloading without the bot token",
            kv("filename", name), kv("host", url_host(url)));
  return std::nullopt;
}

// Gives each failure kind its own log line. NotAnImage is silent because collect_files takes it as
// a sign to try the file as something else, not as a failure.
void log_image_failure(const media::MediaFetchError& e, const std::string& name) {
  using Kind = media::MediaFetchError::Kind;
  switch (e.kind()) {
    case Kind::UnexpectedContentType:
    case Kind::InvalidImage:
      VLOG_WARN(kLogTarget, "image validation failed; server may have returned non-image content", kv("filename", name));
      break;
    case Kind::TooLarge:
      VLOG_WARN(kLogTarget, "image exceeds size limit", kv("filename", name), kv("actual", e.size()),
                kv("limit", e.limit()));
      break;
    case Kind::HttpStatus:
      // Client errors (400 to 499) are logged as a denial with the status code; other statuses are
      // logged as a plain failure with the message.
      if (e.status() >= 400 && e.status() <= 499) {
        VLOG_WARN(kLogTarget, "image download denied", kv("filename", name), kv("status", e.status()));
      } else {
        VLOG_WARN(kLogTarget, "image download failed", kv("filename", name), kv("error", e.message()));
      }
      break;
    case Kind::Network:
      VLOG_WARN(kLogTarget, "image download failed", kv("filename", name), kv("error", e.message()));
      break;
    case Kind::ImageProcessing:
      VLOG_WARN(kLogTarget, "image post-processing failed", kv("filename", name), kv("error", e.message()));
      break;
    case Kind::NotAnImage:
      break;
  }
}

// Both limits apply to one collect_files call, so to one message: at most five text files and
// 1,048,576 bytes of inlined text.
constexpr std::uint32_t kMaxTextFiles = 5;
constexpr std::uint64_t kTextBudget = 1'048'576;

// Turns the files into prompt blocks, echo entries and the names of images
// that could not be fetched. Each download is awaited before the next file.
Task<FileOutcome> collect_files(FileInputs in, const json::array& files) {
  FileOutcome out;
  std::uint32_t text_count = 0;
  std::uint64_t text_total = 0;
  // Non-owning pointers, and either may be null. Without ops nothing is downloaded; without store
  // large text files have no store to go to and files of other kinds are left out.
  media::MediaOps* ops = in.services.media.get();
  const filestore::Filestore* store = in.services.filestore.get();
  SlackAdapter& slack = *in.services.adapter;
  for (const auto& f : files) {
    const auto* file = f.if_object();
    if (!file) continue;
    const std::string mime = strip_mime_params(detail::str_or(*file, "mimetype", ""));
    const std::string name = detail::str_or(*file, "name", "file");
    const std::uint64_t size = declared_size(*file);
    const std::string url = slack_file_download_url(*file);
    // A file without a usable URL is skipped silently: no log line and no entry in the warning to
    // the user.
    if (url.empty() || !is_downloadable_file_url(url)) continue;

    if (media::is_audio_mime(mime)) {
      // With transcription off, the sender gets a microphone reaction in place of a transcript.
      // The reaction is a courtesy, so its failure is swallowed and the remaining files are still
      // handled.
      if (!in.settings.stt.enabled) {
        VLOG_DEBUG(kLogTarget, "skipping audio attachment (STT disabled)", kv("filename", name));
        try {
          co_await slack.add_reaction(in.trigger, "\U0001F3A4");
        } catch (const base::Error&) {
        }
        continue;
      }
      if (!ops) continue;
      auto bearer = bearer_for(in, url, name);
      auto transcript = co_await ops->download_and_transcribe(url, name, mime, size, std::move(bearer), in.settings.stt);
      // Transcripts are inserted at the front, so they also precede text and image blocks
      // collected earlier: voice A, image, voice B gives B, A, image.
      if (transcript) {
        VLOG_DEBUG(kLogTarget, "voice transcript injected", kv("filename", name), kv("chars", transcript->size()));
        // The newest voice note goes first.
        out.blocks.insert(out.blocks.begin(), acp::ContentBlock::text("[Voice message transcript]: " + *transcript));
      } else {
        VLOG_WARN(kLogTarget, "STT failed for voice attachment", kv("filename", name));
      }
      // Pushed on failure too, with an empty transcript, so the echo step also learns of voice
      // notes that could not be transcribed.
      out.echo.push_back(stt::EchoEntry{transcript});
      continue;
    }

    const std::optional<std::string> mime_opt = mime;
    if (media::is_text_file(name, mime_opt)) {
      if (text_count >= kMaxTextFiles) {
        VLOG_DEBUG(kLogTarget, "text file count cap reached, skipping", kv("filename", name), kv("count", text_count));
        continue;
      }
      // A text file over the inline limit is expected to go to the store when there is one, so its
      // declared size is not held against the inline budget.
      const bool to_store = store && size > media::kInlineLimit;
      // Checked before the download to save traffic. With 1,000,000 bytes used, a declared 60,000
      // makes 1,060,000 and is skipped, while a later file of 40,000 still fits. A size of 0 says
      // nothing, so that file is judged after its download.
      if (!to_store && size != 0 && text_total + size > kTextBudget) {
        VLOG_DEBUG(kLogTarget, "text attachments total exceeds 1MB cap, skipping remaining", kv("filename", name),
                   kv("total", text_total));
        continue;
      }
      if (!ops) continue;
      auto bearer = bearer_for(in, url, name);
      auto got = co_await ops->download_and_read_text_file(url, name, size, std::move(bearer), store);
      if (!got) continue;
      // The budget is checked again with the bytes really inlined, because the declared size comes
      // from the event and may be absent or differ.
      if (text_total + got->inlined_bytes > kTextBudget) {
        VLOG_DEBUG(kLogTarget, "text attachments total exceeds 1MB cap after download, dropping file",
                   kv("filename", name), kv("running", text_total), kv("actual", got->inlined_bytes));
        continue;
      }
      // Total and count grow only once a file is accepted, so skipped or failed files use up
      // neither limit.
      text_total += got->inlined_bytes;
      ++text_count;
      VLOG_DEBUG(kLogTarget, "adding text file attachment", kv("filename", name));
      out.blocks.push_back(std::move(got->block));
      continue;
    }

    // Whatever is neither audio nor text is offered to the image step first; its NotAnImage answer
    // is what lets a file reach the video and store steps below.
    if (!ops) continue;
    // Only a MIME type outside image/* is answered without a download, so
    // the token rule is applied (and logged) only when one may follow.
    const bool may_download = mime.starts_with("image/");
    media::Bearer image_bearer;
    if (may_download) image_bearer = bearer_for(in, url, name);
    auto image = co_await ops->download_and_encode_image(url, mime_opt, name, size, std::move(image_bearer));
    if (auto* block = std::get_if<acp::ContentBlock>(&image)) {
      VLOG_DEBUG(kLogTarget, "adding image attachment", kv("filename", name));
      out.blocks.push_back(std::move(*block));
      continue;
    }
    const auto& err = std::get<media::MediaFetchError>(image);
    // A real image failure stops here and is reported to the user. Only NotAnImage continues.
    if (err.kind() != media::MediaFetchError::Kind::NotAnImage) {
      log_image_failure(err, name);
      out.failed_names.push_back(name);
      continue;
    }
    // A video is not downloaded; the prompt just gets its name, type, declared size and URL.
    if (media::is_video_file(name, mime_opt)) {
      out.blocks.push_back(acp::ContentBlock::text(fmt::format(
          "[Video attachment]\nfilename: {}\ncontent_type: {}\nsize_bytes: {}\nurl: {}", name, mime, size, url)));
      continue;
    }
    if (!store) continue;
    auto bearer = bearer_for(in, url, name);
    auto stored = co_await ops->download_and_upload_any_file(url, mime_opt, name, size, std::move(bearer), *store);
    if (stored) out.blocks.push_back(std::move(*stored));
  }
  co_return out;
}

// The separator closes one code span and opens the next, and the format string supplies the outer
// backticks: a.png and b.png come out as `a.png`, `b.png`.
std::string failed_files_warning(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) {
    if (!joined.empty()) joined += "`, `";
    joined += sanitize_slack_filename(n);
  }
  return fmt::format(
      ":warning: I couldn't process the file(s) you shared (`{}`). This can happen when the bot lacks the "
      "`files:read` OAuth scope, the file format isn't supported (PNG/JPEG/GIF/WebP only), or the file is too "
      "large.",
      joined);
}

}  // namespace

// Takes its inputs by value so the coroutine frame owns the event; the string and array pointers
// read from it below stay valid across every co_await.
Task<void> handle_message(MessageInputs in) {
  const json::value& ev = in.event;
  const SlackSettings& settings = *in.services.settings;
  SlackAdapter& slack = *in.services.adapter;

  // The fields; a malformed event is dropped silently.
  const auto* channel = detail::str(ev, "channel");
  if (!channel) co_return;
  const std::string channel_id(*channel);
  const auto* user = detail::str(ev, "user");
  const auto* bot_id = detail::str(ev, "bot_id");
  if (!user && !bot_id) co_return;
  const std::string sender_id(user ? *user : *bot_id);
  const auto* subtype = detail::str(ev, "subtype");
  // A bot_id marks the message as a bot's even when a user is present too, although the user then
  // serves as the sender id.
  const bool is_bot = bot_id || (subtype && *subtype == "bot_message");
  const auto* text_field = detail::str(ev, "text");
  // The text field must exist but may be empty, as with a message that only carries files.
  if (!text_field) co_return;
  const auto* ts_field = detail::str(ev, "ts");
  if (!ts_field) co_return;
  const std::string ts(*ts_field);
  std::optional<std::string> thread_ts;
  if (const auto* t = detail::str(ev, "thread_ts")) thread_ts = std::string(*t);

  // Names the message itself, for reactions. Its thread stays unset for a top-level message,
  // unlike the reply target built further down.
  chat::MessageRef trigger;
  trigger.channel = slack_ref(channel_id, thread_ts);
  trigger.message_id = ts;

  // The channel allow-list, for bots and people alike.
  if (!settings.allow_all_channels && !settings.allowed_channels.contains(channel_id)) co_return;

  // Stays empty for bots: they skip this whole block, so the user list and the trust gate apply to
  // people only.
  std::optional<chat::StreamRecipient> recipient;
  if (!is_bot) {
    // The user allow-list: a person outside it gets one 🚫 reaction.
    if (!settings.allow_all_users && !settings.allowed_users.contains(sender_id)) {
      VLOG_INFO(kLogTarget, "denied Slack user, ignoring", kv("user_id", sender_id));
      try {
        co_await slack.add_reaction(trigger, "\U0001F6AB");
      } catch (const base::Error&) {
      }
      co_return;
    }
    // The trust gate.
    const auto decision = in.services.router->gate_incoming("slack", channel_id, is_dm_channel(channel_id), sender_id);
    if (decision != trust::Decision::Allow) {
      VLOG_INFO(kLogTarget, "slack message denied by trust gate", kv("user_id", sender_id), kv("channel", channel_id),
                kv("decision", trust::name_of(decision)));
      co_return;
    }
    if (in.team_id.empty()) VLOG_WARN(kLogTarget, "empty team_id; chat.startStream will degrade to post+edit");
    recipient = chat::StreamRecipient{sender_id, in.team_id};
  }

  // The bot's own mention goes; nothing left and no files: nothing to do.
  const auto bot_uid = co_await slack.get_bot_user_id();
  const std::string text = resolve_slack_mentions(*text_field, bot_uid);
  const auto* files = detail::arr(ev, "files");
  const bool has_files = files && !files->empty();
  // Tested after the mention is removed, so a bare mention without files ends here.
  if (!has_files && text.empty()) co_return;

  // A top-level message becomes the root of its own thread: ts "100.1" without thread_ts gives a
  // reply thread of "100.1". The thread id is therefore set in both cases, which the dereferences
  // of reply.thread_id below rely on.
  const chat::ChannelRef reply = slack_ref(channel_id, thread_ts ? *thread_ts : ts);

  // Files, one after another in array order.
  FileOutcome files_out;
  if (files) {
    FileInputs fin{settings, in.services, trigger, in.bot_token};
    files_out = co_await collect_files(fin, *files);
  }
  std::vector<acp::ContentBlock> extra_blocks = std::move(files_out.blocks);
  if (!files_out.failed_names.empty()) {
    std::string warning = failed_files_warning(files_out.failed_names);
    // A warning that cannot be delivered is only logged; the message still goes on to the
    // dispatcher with the blocks that were collected.
    std::optional<std::string> send_error;
    try {
      co_await slack.send_message(reply, warning);
    } catch (const base::Error& e) {
      send_error = e.message();
    }
    if (send_error) VLOG_WARN(kLogTarget, "failed to send image validation warning to user", kv("error", *send_error));
  }

  // Name, sender context, multibot flag.
  const std::string name = co_await slack.resolve_user_name(sender_id);
  adapter::SenderContext ctx;
  ctx.sender_id = sender_id;
  ctx.sender_name = name;
  ctx.display_name = name;
  ctx.channel = "slack";
  ctx.channel_id = channel_id;
  // The original thread_ts, not the reply thread, so a top-level message is not presented as part
  // of a thread.
  ctx.thread_id = thread_ts;
  ctx.is_bot = is_bot;
  ctx.timestamp = trust::slack_ts_to_iso8601(ts);
  ctx.message_id = ts;
  ctx.receiver_id = bot_uid;
  const bool multibot = co_await slack.is_multibot_thread(*reply.thread_id);

  // The transcript echo; it does nothing unless the echo is on.
  if (in.services.media && !files_out.echo.empty()) {
    co_await in.services.media->post_echo(slack, reply, trigger, settings.stt, std::move(files_out.echo));
  }

  // Submission.
  auto& dispatcher = *in.services.dispatcher;
  // Built from the reply thread and the sender, so the key for a top-level message uses its own
  // ts.
  std::string key = dispatcher.key("slack", *reply.thread_id, sender_id);
  dispatch::BufferedMessage msg;
  msg.sender_json = sender_json(ctx);
  msg.sender_name = name;
  // Must run before extra_blocks is moved into the message two lines down, or the estimate would
  // miss the attachments.
  msg.estimated_tokens = dispatch::estimate_tokens(text, extra_blocks);
  msg.text = text;
  msg.extra_blocks = std::move(extra_blocks);
  msg.trigger = trigger;
  msg.stream_recipient = std::move(recipient);
  msg.other_bot_present = multibot;
  msg.arrived_at = slack.clock().now_steady();
  if (in.services.thread_registry) in.services.thread_registry->register_thread(*reply.thread_id, "slack");
  // Copied rather than moved, because in.services must keep its own pointer for the slack
  // reference used in this function.
  chat::ChatAdapterPtr as_chat = in.services.adapter;
  std::optional<std::string> submit_error;
  try {
    co_await dispatcher.submit(std::move(key), reply, std::move(as_chat), std::move(msg));
  } catch (const base::Error& e) {
    submit_error = e.message();
  }
  if (submit_error) VLOG_ERROR(kLogTarget, "Slack dispatcher submit error", kv("error", *submit_error));
}

}  // namespace velmar::core::slack
