/*
 * Takes one envelope through gating, sender lookup, media download and publishing;
 * process_message_event joins the steps, and a message stops at the first gate that refuses it.
 * Attachments are fetched one after another through a shared routine, driven by a constant table
 * per kind, that turns a failed request, an oversized body or a storage error into a rejected
 * attachment instead of losing the message. The name cache and bot-turn counts live in the adapter
 * and are touched here only under their own mutex, never across a co_await. Cancellation is
 * rethrown at every catch, so it ends the run instead of counting as a failure.
 */
#include "gateway/src/adapters/feishu/process.hpp"

#include <array>
#include <span>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "base/text/bytes.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "base/text/uri.hpp"
#include "core/src/media/image.hpp"
#include "core/src/media/media.hpp"
#include "gateway/src/adapters/feishu/log_detail.hpp"
#include "gateway/src/adapters/feishu/parse.hpp"
#include "gateway/src/lib/platform_http.hpp"
#include "gateway/src/media/media.hpp"
#include "gateway/src/store/store.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using schema::Attachment;

// What tells one download kind from another: its names, texts and limit.
struct Kind {
  std::string_view type;  // the attachment's type
  // The log field that names the resource. It is written with Target::key_value, while the request
  // path uses Target::key.
  std::string_view key_field;
  // Value of the `type` parameter in the resource request. Audio asks for "file", as text files
  // do, so it can differ from the attachment's type.
  std::string_view query;
  // Largest accepted size in bytes, inclusive: with kFile, 524,288 bytes pass and 524,289 are
  // refused.
  std::uint64_t limit;
  // Carried by a rejected attachment whatever Content-Type the response had.
  std::string_view rejected_mime;
  std::string_view failed;
  // Logged when the declared length is already too large and the body is left unread; body_exceeds
  // is for a body whose received bytes turn out to be too many.
  std::string_view length_exceeds;
  std::string_view body_failed;
  std::string_view body_exceeds;
  std::string_view store_failed;
};

constexpr Kind kImage{"image",
                      "image_key",
                      "image",
                      kImageLimit,
                      "application/octet-stream",
                      "feishu image download failed",
                      "feishu image Content-Length exceeds 10MB limit, skipping download",
                      "feishu image body read failed",
                      "feishu image exceeds 10MB limit",
                      "feishu image store failed"};
constexpr Kind kFile{"text_file",
                     "file_name",
                     "file",
                     kFileLimit,
                     "application/octet-stream",
                     "feishu file download failed",
                     "feishu file Content-Length exceeds 512KB limit, skipping download",
                     "feishu file body read failed",
                     "feishu file exceeds 512KB limit",
                     "feishu file store failed"};
constexpr Kind kAudio{"audio",
                      "file_key",
                      "file",
                      kAudioLimit,
                      "audio/ogg",
                      "feishu audio download failed",
                      "feishu audio exceeds 25MB limit",
                      "feishu audio body read failed",
                      "feishu audio exceeds 25MB limit",
                      "feishu audio store failed"};

std::string size_reason(std::uint64_t size, std::uint64_t limit) {
  return "size exceeded: " + base::text::format_bytes(size) + " exceeds " + base::text::format_bytes(limit);
}

// The lower-cased part after the last "." (the whole name without one).
std::string lowered_extension(std::string_view name) {
  // "notes.TAR.GZ" gives "gz", "Makefile" gives "makefile", and a name ending in "." gives an
  // empty string.
  const auto dot = name.rfind('.');
  return base::text::to_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// The body, held to `limit` + 1 bytes, and the number of bytes it had.
struct Body {
  std::string bytes;
  // Counts every received byte, including those not kept, so a rejection can report the real size.
  std::uint64_t total = 0;
};

// Reads the stream to its end even after the limit is passed, but keeps memory bounded: beyond
// limit + 1 bytes, chunks are only counted. The caller decides on `total`, not on bytes.size().
boost::asio::awaitable<Body> read_capped_body(base::http::StreamedResponse& resp, std::uint64_t limit) {
  Body out;
  while (auto chunk = co_await resp.next_chunk()) {
    out.total += chunk->size();
    // With a limit of 10 and two chunks of 8 bytes, the first is kept whole, the second adds
    // min(8, 11 - 8) = 3, and the result is 11 bytes with a total of 16. The guard also keeps the
    // unsigned subtraction from wrapping, since the kept size never passes limit + 1.
    if (out.bytes.size() <= limit) out.bytes.append(*chunk, 0, std::min<std::uint64_t>(chunk->size(), limit + 1 - out.bytes.size()));
  }
  co_return out;
}

// What one download needs besides its kind. The members are filled by position in the three
// download_feishu_* functions, and most are strings, so a change of order here would compile there
// and mix up names and keys.
struct Target {
  // A reference, valid because the three kinds are constants with static lifetime; a temporary
  // Kind must not be bound here.
  const Kind& kind;
  std::string key_value;  // logged in the kind's key field
  std::string key;        // the resource key in the path
  std::string message_id;
  std::string filename;   // of the stored attachment (images: decided after processing)
  std::string rejected_filename;
};

// The steps shared by the three kinds, from the request to the store.
boost::asio::awaitable<Attachment> download(const FeishuAdapter& adapter, const Secret& token, std::string api_base,
                                            std::string inbound_dir, Target t) {
  // `t` is this coroutine's own copy, so `k` and the by-reference captures of `reject` hold across
  // every co_await below.
  const Kind& k = t.kind;
  const auto reject = [&](std::uint64_t size, std::string_view reason) {
    return Attachment::rejected(k.type, t.rejected_filename, k.rejected_mime, size, reason);
  };
  // The message id and the resource key come from the event, so both are percent-encoded before
  // they are joined into the path.
  auto req = adapter.request("GET", api_base + "/open-apis/im/v1/messages/" + base::text::uri_encode(t.message_id, false) +
                                        "/resources/" + base::text::uri_encode(t.key, false) + "?type=" +
                                        std::string(k.query));
  req.headers.push_back({"Authorization", "Bearer " + token.expose()});
  std::unique_ptr<base::http::StreamedResponse> resp;
  try {
    resp = co_await adapter.http_client().open(std::move(req));
  } catch (const std::exception& e) {
    // Cancellation must unwind the caller; turned into a rejection, it would let the remaining
    // downloads go on.
    if (is_cancelled(e)) throw;
    VLOG_WARN(detail::kTarget, k.failed, base::log::kv(k.key_field, t.key_value), base::log::kv("error", e.what()));
    co_return reject(0, "download failed: network error");
  }
  const int status = resp->status();
  // Any status outside 200 to 299 ends here with its number in the reason, so an error page is
  // never stored as media.
  if (status < 200 || status > 299) {
    VLOG_WARN(detail::kTarget, k.failed, base::log::kv(k.key_field, t.key_value), base::log::kv("status", status));
    co_return reject(0, "download failed: HTTP " + std::to_string(status));
  }
  // Empty for images, whose type is known only after processing. A text file is "text/plain"
  // whatever its extension or the response says.
  std::string mime = k.type == "audio" ? "audio/ogg" : k.type == "text_file" ? "text/plain" : "";
  if (k.type == "audio") {
    // The server's type replaces "audio/ogg" only if the header is present and passes
    // is_header_text.
    if (auto ct = resp->header("Content-Type"); ct && is_header_text(*ct)) mime = std::string(*ct);
  }
  {
    // An early exit that spares reading a body already declared too large. A missing or unusable
    // length is no error: the count taken while reading still enforces the limit.
    if (auto n = lib::declared_length(resp->header("Content-Length")); n && *n > k.limit) {
      VLOG_WARN(detail::kTarget, k.length_exceeds, base::log::kv(k.key_field, t.key_value), base::log::kv("size", *n));
      co_return reject(*n, size_reason(*n, k.limit));
    }
  }
  Body body;
  try {
    body = co_await read_capped_body(*resp, k.limit);
  } catch (const std::exception& e) {
    if (is_cancelled(e)) throw;
    VLOG_WARN(detail::kTarget, k.body_failed, base::log::kv(k.key_field, t.key_value), base::log::kv("error", e.what()));
    co_return reject(0, "download failed: body read error");
  }
  // The body has been read, so the response is let go before the image work and the store instead
  // of being held through them.
  resp.reset();
  // Catches what the declared length did not. From here on, `bytes` is the complete body, because
  // a truncated one always has a total above the limit.
  if (body.total > k.limit) {
    VLOG_WARN(detail::kTarget, k.body_exceeds, base::log::kv(k.key_field, t.key_value), base::log::kv("size", body.total));
    co_return reject(body.total, size_reason(body.total, k.limit));
  }
  std::string bytes = std::move(body.bytes);
  if (k.type == "image") {
    // Refers to `bytes` in this coroutine's frame, so `bytes` must stay in place and unchanged
    // until the job has been awaited.
    auto shrink = [&bytes] { return resize_and_compress(bytes); };
    auto processed = co_await core::media::image::run_image_job(std::move(shrink));
    if (auto* err = std::get_if<media::ImageError>(&processed)) {
      VLOG_WARN(detail::kTarget, "feishu image resize failed", base::log::kv("image_key", t.key_value),
                base::log::kv("error", err->text));
      co_return reject(bytes.size(), "processing failed: image encoding error");
    }
    auto& image = std::get<media::CompressedImage>(processed);
    bytes = std::move(image.bytes);
    mime = std::move(image.mime_type);
    // The extension follows the processed type, not the downloaded one: key "k1" becomes "k1.gif"
    // for "image/gif" and "k1.jpg" for anything else.
    t.filename = t.key + (mime == "image/gif" ? ".gif" : ".jpg");
  }
  if (k.type == "audio")
    VLOG_DEBUG(detail::kTarget, "feishu audio downloaded", base::log::kv("file_key", t.key_value),
               base::log::kv("size", bytes.size()));
  // Taken before the move below, after which `bytes` no longer has a dependable size. For images
  // it is the processed size, which can differ from the downloaded one.
  const std::uint64_t size = bytes.size();
  auto path = co_await store::store_media(std::move(inbound_dir), std::move(bytes));
  if (!path) {
    VLOG_WARN(detail::kTarget, k.store_failed, base::log::kv(k.key_field, t.key_value));
    co_return reject(size, "processing failed: storage error");
  }
  Attachment a;
  a.type = std::string(k.type);
  a.filename = t.filename;
  a.mime_type = mime;
  a.size = size;
  a.path = std::move(*path);
  co_return a;
}

// A file whose extension is not a text one: its rejection, without a request.
std::optional<Attachment> unsupported_file(const FileRef& ref) {
  // nullopt means the file may be downloaded; a value is the finished rejection. Both the normal
  // path and the token-failure path ask here, so they refuse the same names.
  if (is_feishu_text_extension(ref.file_name)) return std::nullopt;
  VLOG_DEBUG(detail::kTarget, "skipping non-text file attachment", base::log::kv("file_name", ref.file_name));
  return Attachment::rejected(kFile.type, ref.file_name, kFile.rejected_mime, 0,
                              "unsupported format: " + lowered_extension(ref.file_name));
}

// Without a token, each reference travels as a rejected attachment.
Attachment token_rejection(const MediaRef& ref) {
  static constexpr std::string_view kReason = "download failed: token error";
  if (const auto* f = std::get_if<FileRef>(&ref)) {
    // The format is checked first, so an unsupported file gives that reason even when the token is
    // what failed.
    if (auto a = unsupported_file(*f)) return std::move(*a);
    return Attachment::rejected(kFile.type, f->file_name, kFile.rejected_mime, 0, kReason);
  }
  if (const auto* i = std::get_if<ImageRef>(&ref))
    return Attachment::rejected(kImage.type, i->image_key + ".jpg", kImage.rejected_mime, 0, kReason);
  // Relies on audio being the one kind left; std::get throws if the reference holds another
  // alternative.
  const auto& a = std::get<AudioRef>(ref);
  return Attachment::rejected(kAudio.type, a.file_key + ".ogg", kAudio.rejected_mime, 0, kReason);
}

// Yields one attachment per reference, in the order of the message, up to the cap. `message_id` is
// a reference into the caller's event, which must outlive the await.
boost::asio::awaitable<std::vector<Attachment>> download_all(const FeishuAdapter& adapter, std::string inbound_dir,
                                                             const std::string& message_id,
                                                             std::vector<MediaRef> refs) {
  std::vector<Attachment> out;
  const auto cap = adapter.timings().media_reference_cap;
  // With a cap of 3 and 5 references, the first 3 are kept and 2 are logged as skipped. Those
  // leave no rejected attachment behind. The count is logged before the resize because it needs
  // the old size.
  if (refs.size() > cap) {
    VLOG_WARN(detail::kTarget, "feishu media reference cap reached, skipping the rest",
              base::log::kv("message_id", message_id), base::log::kv("cap", cap),
              base::log::kv("skipped", refs.size() - cap));
    refs.resize(cap);
  }
  std::optional<Secret> token;
  try {
    // Fetched once and used for the whole batch, so a token failure is decided here for all
    // references together.
    token = co_await adapter.get_token();
  } catch (const std::exception& e) {
    if (is_cancelled(e)) throw;
    VLOG_WARN(detail::kTarget, "feishu media skipped: tenant access token unavailable",
              base::log::kv("message_id", message_id), base::log::kv("count", refs.size()),
              base::log::kv("err", e.what()));
    for (const auto& r : refs) out.push_back(token_rejection(r));
    co_return out;
  }
  const std::string api_base = adapter.api_base();
  for (auto& r : refs) {
    if (auto* i = std::get_if<ImageRef>(&r)) {
      // Strictly one download at a time. The token, base and directory are copied for each call
      // because the next turn of the loop needs them again; the reference itself is moved out.
      out.push_back(co_await download_feishu_image(adapter, *token, api_base, inbound_dir, std::move(*i)));
    } else if (auto* f = std::get_if<FileRef>(&r)) {
      out.push_back(co_await download_feishu_file(adapter, *token, api_base, inbound_dir, std::move(*f)));
    } else {
      out.push_back(co_await download_feishu_audio(adapter, *token, api_base, inbound_dir, std::get<AudioRef>(std::move(r))));
    }
  }
  co_return out;
}

// False when a bot's message passes the chat's limit of consecutive bot
// messages; a human's message resets the count.
bool within_bot_turns(const FeishuAdapter& adapter, const schema::GatewayEvent& event) {
  auto& turns = adapter.bot_turns();
  std::lock_guard lock(turns.mu);
  if (!event.sender.is_bot) {
    // Erasing instead of storing zero keeps entries only for channels with a bot run in progress.
    turns.entries.erase(event.channel.id);
    return true;
  }
  // A new channel starts from zero. With a maximum of 2, bot messages 1 and 2 pass and the third
  // is dropped; dropped ones keep counting, so the channel stays closed to bots until a human
  // writes.
  const auto count = ++turns.entries[event.channel.id];
  if (count <= adapter.config().max_bot_turns) return true;
  VLOG_WARN(detail::kTarget, "feishu: bot turn limit reached, dropping message", base::log::kv("channel", event.channel.id),
            base::log::kv("count", count), base::log::kv("max", adapter.config().max_bot_turns));
  return false;
}

}  // namespace

bool is_feishu_text_extension(std::string_view file_name) {
  static constexpr std::array<std::string_view, 1> kOwn{"env"};
  // Accepted if either shared check knows the extension; kOwn adds "env", which is what ".env" has
  // after its last dot.
  return media::is_text_extension(file_name) || core::media::has_text_extension(file_name, kOwn);
}

boost::asio::awaitable<schema::Attachment> download_feishu_image(const FeishuAdapter& adapter, Secret token,
                                                                 std::string api_base, std::string inbound_dir,
                                                                 ImageRef ref) {
  Target t{kImage, ref.image_key, ref.image_key, ref.message_id, ref.image_key + ".jpg", ref.image_key + ".jpg"};
  // `token` is handed on by reference to this frame. Awaiting here keeps the frame alive until the
  // download ends; returning the awaitable unawaited would leave it dangling.
  co_return co_await download(adapter, token, std::move(api_base), std::move(inbound_dir), std::move(t));
}

boost::asio::awaitable<schema::Attachment> download_feishu_file(const FeishuAdapter& adapter, Secret token,
                                                                std::string api_base, std::string inbound_dir,
                                                                FileRef ref) {
  // Refused before any request is made, so an unsupported file costs no traffic.
  if (auto a = unsupported_file(ref)) co_return std::move(*a);
  // The one kind whose logged value and resource key differ: logs show the file name, the path
  // uses the file key.
  Target t{kFile, ref.file_name, ref.file_key, ref.message_id, ref.file_name, ref.file_name};
  co_return co_await download(adapter, token, std::move(api_base), std::move(inbound_dir), std::move(t));
}

boost::asio::awaitable<schema::Attachment> download_feishu_audio(const FeishuAdapter& adapter, Secret token,
                                                                 std::string api_base, std::string inbound_dir,
                                                                 AudioRef ref) {
  Target t{kAudio, ref.file_key, ref.file_key, ref.message_id, ref.file_key + ".ogg", ref.file_key + ".ogg"};
  co_return co_await download(adapter, token, std::move(api_base), std::move(inbound_dir), std::move(t));
}

// Every failure falls back to the open_id without caching it, so the sender's next message tries
// the lookup again.
boost::asio::awaitable<std::string> resolve_user_name(const FeishuAdapter& adapter, std::string open_id) {
  auto& names = adapter.user_names();
  {
    std::lock_guard lock(names.mu);
    // The lock covers only the search and is released before the requests. Two messages from one
    // sender can therefore both miss and both look the name up.
    if (auto it = names.entries.find(open_id); it != names.entries.end()) co_return it->second;
  }
  std::optional<Secret> token;
  try {
    token = co_await adapter.get_token();
  } catch (const std::exception& e) {
    if (is_cancelled(e)) throw;
    co_return open_id;
  }
  auto req = adapter.request("GET", adapter.api_base() + "/open-apis/contact/v3/users/" +
                                        base::text::uri_encode(open_id, false) + "?user_id_type=open_id");
  req.headers.push_back({"Authorization", "Bearer " + token->expose()});
  lib::JsonAnswer resp;
  try {
    resp = co_await lib::fetch_json_answer(adapter.http_client(), std::move(req));
  } catch (const std::exception& e) {
    if (is_cancelled(e)) throw;
    co_return open_id;
  }
  if (!resp.json) co_return open_id;
  boost::system::error_code ec;
  const auto* name = resp.json->find_pointer("/data/user/name", ec);
  // The status is not examined; an error answer without a string at this pointer ends in the
  // fallback. The error_code overload reports a missing path as null instead of throwing.
  if (!name || !name->is_string()) co_return open_id;
  std::string found(name->get_string());
  {
    std::lock_guard lock(names.mu);
    // A full cache takes no new names but still serves the old ones. If a parallel lookup stored
    // the name first, emplace leaves that entry alone.
    if (names.entries.size() < UserNames::kMax) names.entries.emplace(open_id, found);
  }
  co_return found;
}

boost::asio::awaitable<void> process_message_event(ProcessInputs in, FeishuEventEnvelope envelope) {
  const FeishuAdapter& adapter = *in.adapter;
  try {
    // A copy: the lock is not held across the requests below.
    const auto bot = co_await adapter.bot_open_id();
    const auto& config = adapter.config();
    // Runs before the parse because the parse takes its result, so thread participation is also
    // updated by messages that are dropped afterwards.
    const bool involved = detect_and_mark_multibot(envelope, bot, config, adapter.participation(),
                                                   adapter.multibot_threads(), adapter.clock());
    auto parsed = parse_message_event(envelope, bot, config, involved, adapter.clock());
    if (!parsed) co_return;
    auto& event = parsed->event;
    // Must come before the bot-turn count, or a redelivered bot message would use up a second
    // turn.
    if (adapter.dedupe().is_duplicate(event.message_id)) co_return;
    if (!within_bot_turns(adapter, event)) co_return;
    const std::string open_id = event.sender.id;
    // The lookup and the downloads cost requests, so they wait until all the gates above have
    // passed.
    auto name = co_await resolve_user_name(adapter, open_id);
    event.sender.name = name;
    event.sender.display_name = std::move(name);
    if (!parsed->media.empty())
      event.content.attachments = co_await download_all(adapter, in.inbound_dir, event.message_id, std::move(parsed->media));
    // Checked after the downloads because rejected attachments count as content: blank text with
    // one failed image is still published, blank text with no attachment is not.
    if (base::text::trim(event.content.text).empty() && event.content.attachments.empty()) co_return;
    auto json = schema::write_event(event);
    if (in.path == IntakePath::Webhook) {
      VLOG_INFO(detail::kTarget, "feishu webhook → gateway", base::log::kv("channel", event.channel.id),
                base::log::kv("sender", open_id));
    } else {
      VLOG_INFO(detail::kTarget, "feishu → gateway", base::log::kv("channel", event.channel.id),
                base::log::kv("thread_id", event.channel.thread_id.value_or("")), base::log::kv("sender", open_id));
    }
    // Without a channel the event is dropped here, although the line above has already logged it.
    if (in.event_tx) in.event_tx->send(std::move(json));
  } catch (const std::exception& e) {
    // Any other standard exception costs only this message: it is logged and the coroutine returns
    // normally.
    if (is_cancelled(e)) throw;
    VLOG_ERROR(detail::kTarget, "feishu message processing failed", base::log::kv("err", e.what()));
  }
}

}  // namespace velmar::gateway::adapters::feishu
