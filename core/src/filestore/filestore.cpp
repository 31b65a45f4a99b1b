/*
 * Uploads files to an S3 bucket under a fresh key and hands back a presigned link that expires.
 * Data already in memory goes up in one put; a streamed download becomes a multipart upload,
 * buffered about one part at a time and counted against the size limit as it arrives. Both paths
 * work through S3Api, so the real client and the one that always throws are interchangeable. In
 * the streamed path a shared record covers the create call and a guard covers the steps after it,
 * so an upload given up midway still gets an abort request. Service failures reach callers as
 * FilestoreError.
 */
#include "core/src/filestore/filestore.hpp"

#include <functional>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/aws/config.hpp"
#include "base/aws/credentials.hpp"
#include "base/aws/s3.hpp"
#include "base/crypto/random.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"

namespace velmar::core::filestore {

namespace aws = base::aws;
namespace log = base::log;
using log::kv;

namespace {

constexpr const char* kTarget = "velmar_core::filestore";

std::string error_text(const std::exception& e) { return base::error_from(e).one_line(); }

// The AWS layer's S3 client behind the store's six operations.
class ClientS3 final : public S3Api {
 public:
  explicit ClientS3(std::unique_ptr<aws::S3Client> s3) : s3_(std::move(s3)) {}

  Task<void> put_object(std::string bucket, std::string key, std::string content_type,
                        std::string content_disposition, std::span<const char> body) override {
    aws::PutObjectOptions opts;
    opts.content_type = std::move(content_type);
    opts.content_disposition = std::move(content_disposition);
    co_await s3_->put_object(std::move(bucket), std::move(key), body, std::move(opts));
  }
  Task<std::optional<std::string>> create_multipart_upload(std::string bucket, std::string key,
                                                           std::string content_type,
                                                           std::string content_disposition) override {
    aws::PutObjectOptions opts;
    opts.content_type = std::move(content_type);
    opts.content_disposition = std::move(content_disposition);
    // A reply without an upload id becomes nullopt, which the streaming upload reports with a
    // message of its own. Other errors pass through.
    try {
      co_return co_await s3_->create_multipart_upload(std::move(bucket), std::move(key), std::move(opts));
    } catch (const aws::MissingFieldError&) {
    }
    co_return std::nullopt;
  }
  Task<std::optional<std::string>> upload_part(std::string bucket, std::string key, std::string upload_id,
                                               int part_number, std::span<const char> body) override {
    // As with the upload id, a missing ETag becomes nullopt, and the caller then fails the whole
    // upload, since completing it needs the ETag of each part.
    try {
      co_return co_await s3_->upload_part(std::move(bucket), std::move(key), std::move(upload_id), part_number, body);
    } catch (const aws::MissingFieldError&) {
    }
    co_return std::nullopt;
  }
  Task<void> complete_multipart_upload(std::string bucket, std::string key, std::string upload_id,
                                       std::vector<PartRef> parts) override {
    std::vector<aws::CompletedPart> done;
    done.reserve(parts.size());
    for (auto& p : parts) done.push_back(aws::CompletedPart{p.part_number, std::move(p.etag)});
    co_await s3_->complete_multipart_upload(std::move(bucket), std::move(key), std::move(upload_id), std::move(done));
  }
  Task<void> abort_multipart_upload(std::string bucket, std::string key, std::string upload_id) override {
    co_await s3_->abort_multipart_upload(std::move(bucket), std::move(key), std::move(upload_id));
  }
  Task<std::string> presign_get(std::string bucket, std::string key, std::chrono::seconds expires) override {
    co_return co_await s3_->presign_get(std::move(bucket), std::move(key), expires);
  }

 private:
  std::unique_ptr<aws::S3Client> s3_;
};

// A store whose client could not be built (a configured endpoint that is not
// a URL): every request fails with that text, so start-up goes on.
class BrokenS3 final : public S3Api {
 public:
  explicit BrokenS3(std::string why) : why_(std::move(why)) {}
  Task<void> put_object(std::string, std::string, std::string, std::string, std::span<const char>) override {
    throw base::Error(why_);
    // Never reached, but its presence makes the function a coroutine, so the error is thrown when
    // the task is awaited and not at the call itself. The other methods here do the same.
    co_return;
  }
  Task<std::optional<std::string>> create_multipart_upload(std::string, std::string, std::string,
                                                           std::string) override {
    throw base::Error(why_);
    co_return std::nullopt;
  }
  Task<std::optional<std::string>> upload_part(std::string, std::string, std::string, int,
                                               std::span<const char>) override {
    throw base::Error(why_);
    co_return std::nullopt;
  }
  Task<void> complete_multipart_upload(std::string, std::string, std::string, std::vector<PartRef>) override {
    throw base::Error(why_);
    co_return;
  }
  Task<void> abort_multipart_upload(std::string, std::string, std::string) override {
    throw base::Error(why_);
    co_return;
  }
  Task<std::string> presign_get(std::string, std::string, std::chrono::seconds) override {
    throw base::Error(why_);
    co_return std::string();
  }

 private:
  std::string why_;
};

// Reads bytes as unsigned: with a signed char, each UTF-8 byte from 0x80 up would be negative and
// count as a control character. Tab and line breaks do count.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Does no escaping, so the name must already be free of quotes, backslashes and control
// characters. Both callers pass the result of clean_name.
std::string disposition(std::string_view name) { return fmt::format("attachment; filename=\"{}\"", name); }

// CreateMultipartUpload runs in a task of its own, so a caller that gives up
// while it is in flight does not cancel it: an id that arrives for nobody is
// aborted by that task.
struct CreateState {
  // Guards the four fields below. The ready signal is sent and awaited without holding it.
  std::mutex mu;
  // Set by the waiting caller when it gives up, while finished is set by run_create. Each side
  // sets its own flag and reads the other's under one lock, so exactly one of them takes charge of
  // an id nobody wants.
  bool abandoned = false;
  bool finished = false;
  std::optional<std::string> upload_id;
  std::optional<std::string> error;
  base::async::Oneshot<bool> ready;
};

// A failure or timeout is logged and goes no further, as there may be no one left to tell. The
// parameters are held by value because the task can outlive whoever started it.
Task<void> abort_with_limit(std::shared_ptr<S3Api> api, std::string bucket, std::string key, std::string upload_id,
                            std::chrono::milliseconds limit) {
  try {
    auto op = api->abort_multipart_upload(bucket, key, upload_id);
    co_await base::async::with_timeout(std::move(op), limit);
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, "abort_multipart_upload also failed", kv("bucket", bucket), kv("key", key),
               kv("upload_id", upload_id), kv("error", error_text(e)));
  }
}

Task<void> run_create(std::shared_ptr<S3Api> api, std::shared_ptr<CreateState> state, std::string bucket,
                      std::string key, std::string content_type, std::string content_disposition,
                      std::chrono::milliseconds abort_limit) {
  std::optional<std::string> id;
  std::optional<std::string> error;
  try {
    // The bucket and key are copied here, since the abort below may still need them.
    id = co_await api->create_multipart_upload(bucket, key, std::move(content_type), std::move(content_disposition));
  } catch (const std::exception& e) {
    error = error_text(e);
  }
  bool abandoned;
  {
    // Storing the outcome and reading abandoned must be one locked step. Split in two, a caller
    // giving up in between could see no result while this task sees no abandonment, and the upload
    // would stay open.
    std::lock_guard lock(state->mu);
    state->finished = true;
    state->upload_id = id;
    state->error = error;
    abandoned = state->abandoned;
  }
  if (abandoned) {
    // Without an id the create call failed or returned none, so there is nothing to abort.
    if (id) co_await abort_with_limit(api, bucket, key, *id, abort_limit);
    co_return;
  }
  // Sent only after the outcome is stored, so the woken caller finds either an id or an error.
  state->ready.send(true);
}

// Aborts the upload from a detached task unless disarmed: covers a caller
// that drops the operation at any waiting point.
class AbortGuard {
 public:
  AbortGuard(std::function<void()> abort) : abort_(std::move(abort)) {}
  ~AbortGuard() {
    // A destructor cannot await, so the callback has to start the work elsewhere and return at
    // once, as abort_detached does.
    if (abort_) abort_();
  }
  void disarm() { abort_ = nullptr; }

 private:
  std::function<void()> abort_;
};

}  // namespace

Filestore::Filestore(const config::FilestoreConfig& cfg, std::shared_ptr<S3Api> api,
                     boost::asio::any_io_executor executor, FilestoreTimings timings)
    : api_(std::move(api)), executor_(std::move(executor)), timings_(timings), bucket_(cfg.bucket),
      prefix_(cfg.prefix) {
  // Caps the lifetime and goes on with a warning, so a value that is too large does not stop
  // start-up.
  presigned_ttl_ = std::min(cfg.presigned_ttl, kMaxTtlSeconds);
  if (cfg.presigned_ttl > kMaxTtlSeconds) {
    VLOG_WARN(kTarget, "presigned_ttl exceeds 7-day maximum, capping", kv("configured", cfg.presigned_ttl),
              kv("capped", kMaxTtlSeconds));
  }
  // The cap is applied before the multiplication below, so a huge configured number cannot
  // overflow it. A setting of 10 gives 10 * 1,048,576 = 10,485,760 bytes.
  const std::uint64_t mb = std::min(cfg.max_file_size_mb, kMaxFileSizeMb);
  if (cfg.max_file_size_mb > kMaxFileSizeMb) {
    VLOG_WARN(kTarget, "max_file_size_mb exceeds 500 MB maximum, capping", kv("configured", cfg.max_file_size_mb),
              kv("capped", kMaxFileSizeMb));
  }
  max_bytes_ = mb * 1'048'576;
}

Task<std::shared_ptr<const Filestore>> Filestore::create(config::FilestoreConfig cfg) {
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  // The workers, not start-up's own context, carry the store's requests.
  if (auto* rt = base::async::Runtime::current()) ex = rt->executor();
  std::shared_ptr<S3Api> api;
  try {
    auto http = std::make_shared<base::http::Client>(ex);
    std::shared_ptr<aws::CredentialsProvider> creds;
    // Configured keys count only as a pair, both present and non-empty. With just one of them set,
    // the default credential chain is used.
    if (cfg.access_key_id && !cfg.access_key_id->empty() && cfg.secret_access_key &&
        !cfg.secret_access_key->empty()) {
      aws::Credentials keys;
      keys.access_key_id = *cfg.access_key_id;
      keys.secret_access_key = *cfg.secret_access_key;
      keys.source = "filestore-config";
      creds = aws::static_provider(std::move(keys));
    } else {
      creds = aws::default_chain(ex, http);
    }
    aws::Endpoint endpoint = aws::resolve_endpoint(aws::Service::S3, cfg.endpoint, aws::process_env(), cfg.region);
    api = std::make_shared<ClientS3>(std::make_unique<aws::S3Client>(
        ex, http, std::move(creds), aws::S3Settings{cfg.region, std::move(endpoint)}));
  } catch (const std::exception& e) {
    api = std::make_shared<BrokenS3>(error_text(e));
  }
  co_return std::make_shared<const Filestore>(cfg, std::move(api), ex);
}

// Works in three passes: replace quotes and slashes, collapse each pair of dots, then keep
// printable ASCII up to 200 bytes. For example, "../x" becomes ".._x" and then "__x".
std::string clean_name(std::string_view filename) {
  std::string step;
  step.reserve(filename.size());
  for (char c : filename) step += (c == '"' || c == '/' || c == '\\') ? '_' : c;
  std::string undotted;
  for (std::size_t i = 0; i < step.size();) {
    // At the last character compare sees a shorter substring, so a single dot never matches. Pairs
    // are taken from the left: three dots become "_.".
    if (step.compare(i, 2, "..") == 0) {
      undotted += '_';
      i += 2;
    } else {
      undotted += step[i++];
    }
  }
  std::string out;
  for (unsigned char c : undotted) {
    if (out.size() == 200) break;
    // Drops each byte of a multi-byte UTF-8 character, so none is left half cut. A name made up
    // only of such characters ends up empty and becomes "unnamed".
    if (c >= 0x20 && c <= 0x7e) out += static_cast<char>(c);
  }
  return out.empty() ? "unnamed" : out;
}

// Builds the text shown in place of a large file. Unlike clean_name it keeps non-ASCII characters,
// because the name is only displayed here and is not part of a key or header.
std::string format_filestore_hint(std::string_view filename, std::uint64_t size, std::string_view link,
                                  std::uint64_t ttl_seconds) {
  std::string name;
  std::size_t taken = 0, pos = 0;
  while (pos < filename.size() && taken < 200) {
    const std::size_t start = pos;
    const char32_t cp = base::text::next_code_point(filename, pos);
    // Control characters are skipped before the count goes up, so the limit is 200 visible code
    // points and not bytes.
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) continue;
    name.append(filename.substr(start, pos - start));
    ++taken;
  }
  // Both divisions round down: 1,000,000 bytes print as 976 KB, and 3,599 seconds as 59 minutes.
  return fmt::format(
      "[File: {}]\nThis file ({} KB) exceeds the 512 KB inline limit. It has been uploaded to temporary storage. "
      "Fetch the contents using the URL below:\n{}\nNote: this URL expires in {} minutes.",
      name, size / 1024, link, ttl_seconds / 60);
}

// Signing errors are caught first so that they keep their own message; the general handler would
// otherwise take them too, as they are also std::exception.
Task<std::string> Filestore::presign(const std::string& key) const {
  try {
    auto op = api_->presign_get(bucket_, key, std::chrono::seconds(presigned_ttl_));
    co_return co_await std::move(op);
  } catch (const aws::SigningError& e) {
    throw FilestoreError(fmt::format("presigning config error: {}", error_text(e)));
  } catch (const std::exception& e) {
    const std::string err = error_text(e);
    VLOG_ERROR(kTarget, "presigned URL generation failed", kv("bucket", bucket_), kv("key", key), kv("error", err));
    throw FilestoreError(fmt::format("presigned URL generation failed: {}", err));
  }
}

// The task gets its own reference to the S3 client and its own strings, so once spawned it no
// longer depends on this store or on the cancelled caller.
void Filestore::abort_detached(std::string key, std::string upload_id) const {
  auto task = abort_with_limit(api_, bucket_, std::move(key), std::move(upload_id), timings_.abort);
  base::async::spawn(executor_, std::move(task), "filestore abort");
}

// The data is only a view, so the caller must keep the bytes alive until this task ends. The
// random UUID in the key keeps uploads of equally named files apart.
Task<std::string> Filestore::upload_and_presign(std::span<const char> data, std::string filename) const {
  const std::string name = clean_name(filename);
  const std::string key = prefix_ + base::crypto::uuid_v4() + "_" + name;
  try {
    std::string type = "text/plain; charset=utf-8";
    std::string disp = disposition(name);
    auto op = api_->put_object(bucket_, key, std::move(type), std::move(disp), data);
    // The time limit covers the put alone; the link is made afterwards, outside it.
    co_await base::async::with_timeout(std::move(op), timings_.put);
  } catch (const base::async::TimeoutError&) {
    VLOG_ERROR(kTarget, "filestore upload timed out (180s)", kv("bucket", bucket_), kv("key", key));
    throw FilestoreError("filestore upload timed out");
  } catch (const std::exception& e) {
    const std::string err = error_text(e);
    VLOG_ERROR(kTarget, "filestore upload failed", kv("bucket", bucket_), kv("key", key), kv("error", err));
    throw FilestoreError(fmt::format("filestore upload failed: {}", err));
  }
  VLOG_INFO(kTarget, "filestore upload complete", kv("bucket", bucket_), kv("key", key), kv("size", data.size()));
  co_return co_await presign(key);
}

// Runs in order: check the declared size, create the upload, send parts as chunks arrive,
// complete, then presign. Failures after creation abort the upload before the error is thrown.
Task<StreamResult> Filestore::stream_upload_and_presign(std::unique_ptr<base::http::StreamedResponse> body,
                                                        std::string filename, std::uint64_t declared_size,
                                                        std::optional<std::string> content_type) const {
  auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
  // A cancelled wait shows up as an exception like any service failure. The handlers ask this to
  // tell them apart and rethrow a cancellation instead of turning it into an upload error.
  auto cancelled = [&cancel_state] { return cancel_state.cancelled() != boost::asio::cancellation_type::none; };

  const std::string name = clean_name(filename);
  const std::string key = prefix_ + base::crypto::uuid_v4() + "_" + name;
  // Rejects early, before anything exists in S3. The declared size may differ from what arrives,
  // so the received bytes are counted again below. A size equal to the limit passes.
  if (declared_size > max_bytes_) {
    throw FilestoreError(fmt::format("reported file size ({}) exceeds max ({})", declared_size, max_bytes_));
  }
  // A type holding a control character never becomes a header.
  std::string type = "application/octet-stream";
  if (content_type && !has_control(*content_type)) type = *content_type;

  // Shared with the create task, so either side may finish first without leaving the other a
  // dangling reference.
  auto state = std::make_shared<CreateState>();
  {
    std::string disp = disposition(name);
    auto task = run_create(api_, state, bucket_, key, type, std::move(disp), timings_.abort);
    base::async::spawn(executor_, std::move(task), "filestore create_multipart_upload");
  }
  try {
    co_await state->ready.receive();
  } catch (...) {
    // Given up while CreateMultipartUpload was in flight: whoever sees the id
    // last aborts it.
    std::optional<std::string> orphan;
    {
      std::lock_guard lock(state->mu);
      state->abandoned = true;
      // If the create task has already finished, it saw no abandonment and will not abort, so that
      // falls to this side. If it has not, it will find the flag and abort by itself.
      if (state->finished) orphan = state->upload_id;
    }
    if (orphan) abort_detached(key, *orphan);
    throw;
  }
  std::string upload_id;
  {
    std::lock_guard lock(state->mu);
    if (state->error) {
      VLOG_ERROR(kTarget, "create_multipart_upload failed", kv("bucket", bucket_), kv("key", key),
                 kv("error", *state->error));
      throw FilestoreError(fmt::format("create_multipart_upload failed: {}", *state->error));
    }
    if (!state->upload_id) throw FilestoreError("create_multipart_upload returned no upload_id");
    upload_id = *state->upload_id;
  }
  // From here on, leaving without disarming requests an abort. The key and id are copied, but the
  // callback also uses this store, which must therefore outlive the operation.
  AbortGuard guard([this, key, upload_id] { abort_detached(key, upload_id); });

  // Aborts now; a cancellation during the abort leaves it to the guard.
  auto abort_now = [&](bool log_failure) -> Task<void> {
    try {
      auto op = api_->abort_multipart_upload(bucket_, key, upload_id);
      co_await std::move(op);
      guard.disarm();
    } catch (const std::exception& e) {
      if (cancelled()) throw;
      // The abort was tried and refused, so the guard is disarmed to avoid a second attempt. On
      // cancellation the line above leaves it armed.
      guard.disarm();
      if (log_failure) {
        VLOG_ERROR(kTarget, "abort_multipart_upload also failed", kv("bucket", bucket_), kv("key", key),
                   kv("upload_id", upload_id), kv("error", error_text(e)));
      }
    }
  };

  // One part plus room for the chunk that fills it (the HTTP client's chunks
  // are far smaller than 1 MiB), so the buffer is never reallocated.
  std::string buffer;
  buffer.reserve(kPartSize + (1u << 20));
  std::uint64_t total = 0;
  std::vector<PartRef> parts;
  // S3 numbers parts from 1. The number moves on only after a part succeeds, so the list stays
  // ascending and without gaps.
  int next_part = 1;
  // Text of the first failure. Recording it instead of throwing ends the loop and lets the abort
  // be awaited in one place, outside any catch handler.
  std::optional<std::string> pending;

  auto send_part = [&](bool final) -> Task<void> {
    const int number = next_part;
    std::optional<std::string> etag;
    try {
      // Points straight into the buffer, which must stay unchanged until the upload returns; it is
      // cleared only after success.
      const std::span<const char> data(buffer.data(), buffer.size());
      auto op = api_->upload_part(bucket_, key, upload_id, number, data);
      etag = co_await std::move(op);
    } catch (const std::exception& e) {
      if (cancelled()) throw;
      pending = final ? fmt::format("upload_part {} (final) failed: {}", number, error_text(e))
                      : fmt::format("upload_part {} failed: {}", number, error_text(e));
      co_return;
    }
    if (!etag) {
      pending = final ? fmt::format("upload_part {} (final) returned no ETag", number)
                      : fmt::format("upload_part {} returned no ETag", number);
      co_return;
    }
    parts.push_back(PartRef{number, std::move(*etag)});
    ++next_part;
    buffer.clear();
  };

  while (!pending) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await body->next_chunk();
    } catch (const std::exception& e) {
      if (cancelled()) throw;
      pending = fmt::format("stream read error: {}", error_text(e));
      break;
    }
    // No value means the end of the stream. An empty chunk is not the end and simply adds nothing.
    if (!chunk) break;
    total += chunk->size();
    // Checked before the chunk is appended, so data over the limit is never buffered or sent.
    if (total > max_bytes_) {
      pending = fmt::format("file exceeds max size ({} > {})", total, max_bytes_);
      break;
    }
    buffer.append(*chunk);
    chunk.reset();
    // Sends the whole buffer, so a part can exceed kPartSize by the tail of its last chunk.
    // Waiting for a full part matters because S3 accepts an undersized part only as the last one.
    if (buffer.size() >= kPartSize) co_await send_part(false);
  }
  // Sends what is left, however small. If the data ended exactly with a full part, the buffer is
  // empty and no extra part goes out.
  if (!pending && !buffer.empty()) co_await send_part(true);
  // Releases the download before the remaining S3 calls, which no longer need it.
  body.reset();

  if (pending) {
    VLOG_ERROR(kTarget, "streaming upload failed, aborting multipart upload", kv("bucket", bucket_), kv("key", key),
               kv("upload_id", upload_id), kv("error", *pending));
    co_await abort_now(true);
    throw FilestoreError(*pending);
  }
  // S3 cannot complete an upload without parts, so an empty stream is aborted and reported as an
  // error.
  if (parts.empty()) {
    VLOG_ERROR(kTarget, "stream produced no data, aborting", kv("bucket", bucket_), kv("key", key));
    co_await abort_now(false);
    throw FilestoreError("stream produced no data — file may be empty or download failed");
  }
  std::optional<std::string> complete_error;
  try {
    auto op = api_->complete_multipart_upload(bucket_, key, upload_id, parts);
    co_await std::move(op);
  } catch (const std::exception& e) {
    if (cancelled()) throw;
    complete_error = error_text(e);
  }
  if (complete_error) {
    VLOG_ERROR(kTarget, "complete_multipart_upload failed, aborting", kv("bucket", bucket_), kv("key", key),
               kv("error", *complete_error));
    co_await abort_now(false);
    throw FilestoreError(fmt::format("complete_multipart_upload failed: {}", *complete_error));
  }
  // Must come before presigning: the object is complete, and a presign failure with the guard
  // still armed would request an abort for a finished upload.
  guard.disarm();
  VLOG_INFO(kTarget, "filestore streaming upload complete", kv("bucket", bucket_), kv("key", key),
            kv("size", total));
  std::string link = co_await presign(key);
  // Reports the bytes actually received, not the declared size.
  co_return StreamResult{std::move(link), total};
}

}  // namespace velmar::core::filestore
