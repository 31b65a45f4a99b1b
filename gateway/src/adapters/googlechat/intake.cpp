#include "gateway/src/adapters/googlechat/intake.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/http/capped_body.hpp"
#include "base/log/log.hpp"
#include "base/text/bytes.hpp"
#include "base/text/unicode.hpp"
#include "base/text/uri.hpp"
#include "core/src/media/image.hpp"
#include "gateway/src/adapters/googlechat/adapter.hpp"
#include "gateway/src/adapters/googlechat/log_detail.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/platform_http.hpp"
#include "gateway/src/media/media.hpp"
#include "gateway/src/store/store.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

namespace http = base::http;
namespace log = base::log;
using detail::kTarget;
using schema::Attachment;

// The texts and limits of one kind of download.
struct DownloadRules {
  std::string_view type;           // the record's type
  std::string_view noun;           // in the log texts
  std::string_view rejected_mime;  // of a rejected record
  std::uint64_t limit;
  std::string_view declared_over;  // the Content-Length warning
  std::string_view body_over;      // the body warning
  bool log_limit;                  // whether those warnings carry `limit`
};

std::string size_exceeded(std::uint64_t size, std::uint64_t limit) {
  return fmt::format("size exceeded: {} exceeds {}", base::text::format_bytes(size), base::text::format_bytes(limit));
}

void warn_size(const DownloadRules& r, std::string_view message, std::string_view name, std::uint64_t size) {
  if (r.log_limit) {
    VLOG_WARN(kTarget, message, log::kv("content_name", name), log::kv("size", size), log::kv("limit", r.limit));
  } else {
    VLOG_WARN(kTarget, message, log::kv("content_name", name), log::kv("size", size));
  }
}

struct Downloaded {
  std::optional<std::string> bytes;  // nullopt: `rejected` holds the record
  Attachment rejected;
};

// Steps 1 to 5 of a download: the request, the status, the declared length,
// the body and its length.
boost::asio::awaitable<Downloaded> fetch_body(const DownloadInputs& in, const GoogleChatMediaRef& ref,
                                              const DownloadRules& r) {
  const auto reject = [&](std::uint64_t size, std::string reason) {
    return Downloaded{std::nullopt, Attachment::rejected(r.type, ref.content_name, r.rejected_mime, size, reason)};
  };
  const std::string failed = fmt::format("googlechat {} download failed", r.noun);
  http::Request req;
  req.url = media_url(in.api_base, ref.resource_name);
  req.headers.push_back({"Authorization", "Bearer " + in.token.expose()});
  req.timeout = in.timeout;
  req.connect_timeout = in.connect_timeout;
  req.max_redirects = 10;
  std::unique_ptr<http::StreamedResponse> res;
  try {
    res = co_await in.client.open(std::move(req));
  } catch (const http::TransportError& e) {
    VLOG_WARN(kTarget, failed, log::kv("content_name", ref.content_name), log::kv("error", e.message()));
    co_return reject(0, "download failed: network error");
  }
  if (res->status() < 200 || res->status() > 299) {
    VLOG_WARN(kTarget, failed, log::kv("content_name", ref.content_name), log::kv("status", res->status()));
    co_return reject(0, fmt::format("download failed: HTTP {}", res->status()));
  }
  const auto declared = lib::declared_length(res->header("content-length"));
  if (declared && *declared > r.limit) {
    warn_size(r, r.declared_over, ref.content_name, *declared);
    co_return reject(*declared, size_exceeded(*declared, r.limit));
  }
  http::CappedBody body;
  try {
    body = co_await http::read_capped(*res, static_cast<std::size_t>(r.limit) + 1);
  } catch (const http::TransportError& e) {
    VLOG_WARN(kTarget, fmt::format("googlechat {} body read failed", r.noun), log::kv("content_name", ref.content_name),
              log::kv("error", e.message()));
    co_return reject(0, "download failed: body read error");
  }
  if (body.total > r.limit) {
    warn_size(r, r.body_over, ref.content_name, body.total);
    co_return reject(body.total, size_exceeded(body.total, r.limit));
  }
  co_return Downloaded{std::move(body.bytes), {}};
}

// Steps 7 and 8: the store, then the accepted record.
boost::asio::awaitable<Attachment> keep(const DownloadInputs& in, const GoogleChatMediaRef& ref,
                                        const DownloadRules& r, std::string bytes, std::string mime) {
  const std::uint64_t size = bytes.size();
  auto path = co_await store::store_media(in.inbound_dir, std::move(bytes));
  if (!path) {
    VLOG_WARN(kTarget, fmt::format("googlechat {} store failed", r.noun), log::kv("content_name", ref.content_name));
    co_return Attachment::rejected(r.type, ref.content_name, r.rejected_mime, size, "processing failed: storage error");
  }
  Attachment a;
  a.type = std::string(r.type);
  a.filename = ref.content_name;
  a.mime_type = std::move(mime);
  a.size = size;
  a.path = std::move(*path);
  co_return a;
}

const DownloadRules kImageRules{"image", "image", "image/jpeg", kImageLimit,
                                "googlechat image Content-Length exceeds 10MB limit",
                                "googlechat image exceeds 10MB limit", false};
const DownloadRules kAudioRules{"audio", "audio", "audio/ogg", kAudioLimit,
                                "googlechat audio Content-Length exceeds 25MB limit",
                                "googlechat audio exceeds 25MB limit", false};

DownloadRules file_rules(std::uint64_t limit) {
  return DownloadRules{"text_file", "file", "text/plain", limit, "googlechat file Content-Length exceeds limit",
                       "googlechat file exceeds size limit", true};
}

std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return base::text::to_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

}  // namespace

std::vector<GoogleChatMediaRef> parse_attachments(const std::vector<GoogleChatAttachment>& attachments) {
  std::vector<GoogleChatMediaRef> refs;
  for (const auto& a : attachments) {
    if (!a.source || *a.source != "UPLOADED_CONTENT") continue;
    if (!a.attachment_data_ref || !a.attachment_data_ref->resource_name) continue;
    GoogleChatMediaRef ref;
    ref.resource_name = *a.attachment_data_ref->resource_name;
    ref.content_name = a.content_name.value_or("file");
    const std::string content_type = a.content_type.value_or("");
    const std::string_view head = std::string_view(content_type).substr(0, 6);
    if (head == "image/") {
      ref.kind = GoogleChatMediaRef::Kind::Image;
    } else if (head == "audio/") {
      ref.kind = GoogleChatMediaRef::Kind::Audio;
      ref.content_type = content_type;
    } else if (head == "video/") {
      VLOG_INFO(kTarget, "googlechat: video attachment skipped (not yet supported)",
                log::kv("content_name", ref.content_name), log::kv("content_type", content_type));
      continue;
    } else {
      ref.kind = GoogleChatMediaRef::Kind::File;
    }
    refs.push_back(std::move(ref));
  }
  return refs;
}

std::string media_url(std::string_view api_base, std::string_view resource_name) {
  return std::string(api_base) + "/media/" + base::text::uri_encode(resource_name, true) + "?alt=media";
}

boost::asio::awaitable<Attachment> download_googlechat_image(DownloadInputs in, GoogleChatMediaRef ref) {
  Downloaded d = co_await fetch_body(in, ref, kImageRules);
  if (!d.bytes) co_return std::move(d.rejected);
  const std::uint64_t length = d.bytes->size();
  auto job = [bytes = std::move(*d.bytes)] { return media::resize_and_compress(bytes, media::GifPolicy::PassEvery); };
  auto shrunk = co_await core::media::image::run_image_job(std::move(job));
  if (auto* err = std::get_if<media::ImageError>(&shrunk)) {
    VLOG_WARN(kTarget, "googlechat image resize failed", log::kv("content_name", ref.content_name),
              log::kv("error", err->text));
    co_return Attachment::rejected("image", ref.content_name, "image/jpeg", length,
                                   "processing failed: image encoding error");
  }
  auto& image = std::get<media::CompressedImage>(shrunk);
  co_return co_await keep(in, ref, kImageRules, std::move(image.bytes), std::move(image.mime_type));
}

boost::asio::awaitable<Attachment> download_googlechat_audio(DownloadInputs in, GoogleChatMediaRef ref) {
  Downloaded d = co_await fetch_body(in, ref, kAudioRules);
  if (!d.bytes) co_return std::move(d.rejected);
  co_return co_await keep(in, ref, kAudioRules, std::move(*d.bytes), ref.content_type);
}

boost::asio::awaitable<Attachment> download_googlechat_file(DownloadInputs in, GoogleChatMediaRef ref,
                                                            std::uint64_t limit) {
  const DownloadRules rules = file_rules(limit);
  Downloaded d = co_await fetch_body(in, ref, rules);
  if (!d.bytes) co_return std::move(d.rejected);
  co_return co_await keep(in, ref, rules, std::move(*d.bytes), "text/plain");
}

void send_googlechat_event(const lib::AppState& state, const GoogleChatEventValues& v,
                           std::vector<Attachment> attachments) {
  schema::ChannelInfo channel;
  channel.id = v.space_name;
  channel.type = v.space_type;
  channel.thread_id = v.thread_name;
  schema::SenderInfo sender{v.sender_resource_name, v.sender_id, v.sender_display_name, false};
  auto event = schema::GatewayEvent::create("googlechat", std::move(channel), std::move(sender), v.text, v.message_id,
                                            {});
  const std::size_t count = attachments.size();
  event.content.attachments = std::move(attachments);
  std::string json;
  try {
    json = schema::write_event(event);
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, "googlechat: failed to serialize GatewayEvent", log::kv("error", e.what()));
    return;
  }
  VLOG_INFO(kTarget, "googlechat → gateway", log::kv("space", v.space_name), log::kv("sender", v.sender_id),
            log::kv("attachment_count", count));
  lib::publish_event(state, std::move(json), "googlechat");
}

namespace {

// The downloads of the background task: one record per handled reference.
boost::asio::awaitable<std::vector<Attachment>> download_all(const DownloadInputs& in,
                                                             const std::vector<GoogleChatMediaRef>& refs,
                                                             std::size_t max_references, std::string_view space) {
  std::vector<Attachment> records;
  std::size_t text_files = 0;
  std::uint64_t text_bytes = 0;
  const std::size_t handled = std::min(refs.size(), max_references);
  if (handled < refs.size()) {
    VLOG_WARN(kTarget, "googlechat: attachment cap reached, skipping the rest", log::kv("space", space),
              log::kv("cap", max_references), log::kv("skipped", refs.size() - handled));
  }
  for (std::size_t i = 0; i < handled; ++i) {
    const GoogleChatMediaRef& ref = refs[i];
    if (ref.kind == GoogleChatMediaRef::Kind::Image) {
      records.push_back(co_await download_googlechat_image(in, ref));
      continue;
    }
    if (ref.kind == GoogleChatMediaRef::Kind::Audio) {
      records.push_back(co_await download_googlechat_audio(in, ref));
      continue;
    }
    if (text_files >= kTextFileCount) {
      VLOG_WARN(kTarget, "googlechat text file count cap reached, skipping", log::kv("content_name", ref.content_name),
                log::kv("cap", kTextFileCount));
      continue;
    }
    if (!media::is_text_extension(ref.content_name)) {
      VLOG_DEBUG(kTarget, "skipping non-text googlechat file attachment", log::kv("content_name", ref.content_name));
      records.push_back(Attachment::rejected("text_file", ref.content_name, "text/plain", 0,
                                             "unsupported format: " + extension_of(ref.content_name)));
      continue;
    }
    const std::uint64_t room = text_bytes < kTextFilesTotal ? kTextFilesTotal - text_bytes : 0;
    Attachment a = co_await download_googlechat_file(in, ref, std::min(kTextFileLimit, room));
    if (!a.status) {
      ++text_files;
      text_bytes += a.size;
    }
    records.push_back(std::move(a));
  }
  co_return records;
}

}  // namespace

boost::asio::awaitable<void> run_intake(std::shared_ptr<const lib::AppState> state, std::string inbound_dir,
                                        std::vector<GoogleChatMediaRef> refs, GoogleChatEventValues values) {
  try {
    std::vector<Attachment> records;
    if (GoogleChatAdapter* adapter = state->google_chat.get()) {
      std::optional<base::log::Secret> token = co_await adapter->get_token();
      if (!token) {
        VLOG_WARN(kTarget, "googlechat: no token available for attachment download");
      } else {
        const auto& t = adapter->options().timings;
        DownloadInputs in{adapter->client(), adapter->api_base(), *token, inbound_dir, t.request_timeout,
                          t.connect_timeout};
        records = co_await download_all(in, refs, t.max_references, values.space_name);
      }
    }
    if (base::text::trim(values.text).empty() && records.empty()) {
      VLOG_WARN(kTarget, "googlechat: empty text + all attachments failed, dropping event",
                log::kv("space", values.space_name));
      co_return;
    }
    send_googlechat_event(*state, values, std::move(records));
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, "googlechat attachment download task panicked: " + base::error_from(e).one_line(),
               log::kv("space", values.space_name));
  }
}

void spawn_intake(boost::asio::any_io_executor executor, std::shared_ptr<const lib::AppState> state,
                  std::string inbound_dir, std::vector<GoogleChatMediaRef> refs, GoogleChatEventValues values) {
  base::async::spawn(std::move(executor),
                     run_intake(std::move(state), std::move(inbound_dir), std::move(refs), std::move(values)),
                     "googlechat intake");
}

}  // namespace velmar::gateway::adapters::googlechat
