/*
 * Turns S3 operations into signed HTTP calls and reads the few answer fields callers need. Each
 * request starts in call(), gets its own headers, body, hash and time limit, and goes out through
 * detail::send, or through detail::open when the body is to be streamed. A multipart upload runs
 * in order: create yields the upload id, upload_part yields an ETag per part, and complete sends
 * the list of those ETags. MultipartGuard starts a detached abort if it is destroyed before
 * completed() is called. Presigning sends no S3 request; it needs just credentials and a URL.
 */
#include "base/aws/s3.hpp"

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/aws/sigv4.hpp"
#include "base/text/uri.hpp"
#include "base/log/log.hpp"
#include "base/aws/log_detail.hpp"

namespace velmar::base::aws {
namespace {

using detail::kTarget;

// Removes one surrounding pair of quotes: "abc" in quotes becomes abc, while a weak tag such as
// W/"abc" stays whole because it starts with W. The size test stops a lone quote from counting as
// both ends.
std::string strip_quotes(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

}  // namespace

ObjectStream::ObjectStream(std::unique_ptr<http::StreamedResponse> response, std::uint64_t max_bytes)
    : response_(std::move(response)), max_bytes_(max_bytes) {
  if (auto len = response_->header("content-length")) {
    try {
      // stoull throws when the value has no leading number or does not fit. content_length_ then
      // stays empty, as if the header were absent.
      content_length_ = std::stoull(std::string(*len));
    } catch (const std::exception&) {
      // A bad length is not fatal: the limit is enforced while reading.
    }
  }
}
ObjectStream::ObjectStream(ObjectStream&&) noexcept = default;
ObjectStream& ObjectStream::operator=(ObjectStream&&) noexcept = default;
ObjectStream::~ObjectStream() = default;

std::optional<std::string> ObjectStream::checksum_sha256() const {
  auto v = response_->header("x-amz-checksum-sha256");
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}
std::optional<std::string> ObjectStream::etag() const {
  auto v = response_->header("etag");
  return v ? std::optional<std::string>(strip_quotes(*v)) : std::nullopt;
}
const std::vector<http::Header>& ObjectStream::headers() const { return response_->headers(); }

boost::asio::awaitable<std::optional<std::string>> ObjectStream::next_chunk() {
  auto chunk = co_await response_->next_chunk();
  if (chunk) {
    // The chunk is counted before it is handed out, so the one that crosses the limit is dropped
    // with the exception. With a limit of 10, chunks of 6 and 5 bytes deliver the first and throw
    // on the second (11 > 10); a total of exactly 10 passes.
    received_ += chunk->size();
    if (received_ > max_bytes_)
      throw ObjectTooLargeError(fmt::format("the object is larger than the limit of {} bytes", max_bytes_));
  }
  co_return chunk;
}

boost::asio::awaitable<std::string> ObjectStream::read_all() {
  std::string out;
  // The declared length is a hint for one allocation up front. It is ignored above the limit, so a
  // huge header value cannot force a huge reservation.
  if (content_length_ && *content_length_ <= max_bytes_) out.reserve(*content_length_);
  while (auto chunk = co_await next_chunk()) out += *chunk;
  co_return out;
}

S3Client::S3Client(boost::asio::any_io_executor executor, std::shared_ptr<http::Client> http,
                   std::shared_ptr<CredentialsProvider> credentials, S3Settings settings)
    : executor_(std::move(executor)),
      http_(std::move(http)),
      credentials_(std::move(credentials)),
      settings_(std::move(settings)) {}

// Fills in what the S3 calls share. The payload hash set here is that of an empty body, so a
// method that attaches a body must replace payload_hash as well, or the signature will not match
// what is sent. The time limits are defaults that callers override for long transfers.
detail::Call S3Client::call(std::string operation, std::string method, const std::string& bucket,
                            const std::string& key, std::string query) {
  if (bucket.empty()) throw Error(fmt::format("S3 {} failed: the bucket name is empty", operation));
  detail::Call c;
  c.operation = "S3 " + operation;
  c.service = Service::S3;
  c.region = settings_.region;
  c.request.method = std::move(method);
  c.request.url = s3_object_url(settings_.endpoint, bucket, key, query);
  c.request.connect_timeout = std::chrono::seconds(3);
  c.request.timeout = std::chrono::seconds(60);
  c.payload_hash = std::string(kEmptyPayloadHash);
  c.content_sha256_header = true;
  return c;
}

boost::asio::awaitable<ObjectStream> S3Client::get_object(std::string bucket, std::string key,
                                                          GetObjectOptions options) {
  auto c = call("GetObject", "GET", bucket, key);
  if (options.checksum_mode) c.request.headers.push_back({"x-amz-checksum-mode", "ENABLED"});
  // The whole transfer may take long; the body's own reads are paced by the caller.
  c.request.timeout = std::chrono::hours(1);
  auto resp = co_await detail::open(*http_, credentials_.get(), std::move(c));
  ObjectStream stream(std::move(resp), options.max_bytes);
  // Refuses on the declared length before any of the body is pulled. A missing or understated
  // length gets past this test and is caught by the running count in next_chunk.
  if (stream.content_length() && *stream.content_length() > options.max_bytes)
    throw ObjectTooLargeError(fmt::format("the object is {} bytes, larger than the limit of {} bytes",
                                          *stream.content_length(), options.max_bytes));
  co_return stream;
}

boost::asio::awaitable<std::string> S3Client::put_object(std::string bucket, std::string key,
                                                         std::span<const char> body, PutObjectOptions options) {
  auto c = call("PutObject", "PUT", bucket, key);
  c.request.headers.push_back({"content-type", options.content_type});
  if (options.content_disposition) c.request.headers.push_back({"content-disposition", *options.content_disposition});
  // The request refers to the caller's buffer and the hash below is taken from the same bytes. The
  // buffer must therefore stay unchanged, not just alive, until the call ends, since a retry sends
  // it again under the same hash.
  c.request.body_view = body;
  c.payload_hash = payload_sha256(std::string_view(body.data(), body.size()));
  c.request.timeout = std::chrono::seconds(300);
  auto resp = co_await detail::send(*http_, credentials_.get(), std::move(c));
  auto etag = resp.header("etag");
  // A missing ETag gives an empty string here, whereas upload_part throws, because a part without
  // its ETag cannot be listed at completion.
  co_return etag ? strip_quotes(*etag) : std::string{};
}

boost::asio::awaitable<std::string> S3Client::put_object(std::string bucket, std::string key,
                                                         std::span<const char> body) {
  PutObjectOptions options;
  co_return co_await put_object(std::move(bucket), std::move(key), body, std::move(options));
}

boost::asio::awaitable<std::string> S3Client::create_multipart_upload(std::string bucket, std::string key) {
  PutObjectOptions options;
  co_return co_await create_multipart_upload(std::move(bucket), std::move(key), std::move(options));
}

boost::asio::awaitable<std::string> S3Client::create_multipart_upload(std::string bucket, std::string key,
                                                                      PutObjectOptions options) {
  // The parameter has no value, but the equals sign is kept because SigV4's canonical query string
  // writes it that way.
  auto c = call("CreateMultipartUpload", "POST", bucket, key, "uploads=");
  c.request.headers.push_back({"content-type", options.content_type});
  if (options.content_disposition) c.request.headers.push_back({"content-disposition", *options.content_disposition});
  auto resp = co_await detail::send(*http_, credentials_.get(), std::move(c));
  auto id = detail::xml_text(resp.body, "UploadId");
  // An empty id is refused like a missing one: the later part, complete and abort calls all need
  // it to name the upload.
  if (!id || id->empty()) throw MissingFieldError(MissingFieldError::Field::UploadId, "S3 CreateMultipartUpload failed: the answer holds no UploadId");
  co_return *id;
}

boost::asio::awaitable<std::string> S3Client::upload_part(std::string bucket, std::string key, std::string upload_id,
                                                          int part_number, std::span<const char> body) {
  // The upload id is encoded because it is opaque text that may hold characters with a meaning in
  // a query string.
  auto c = call("UploadPart", "PUT", bucket, key,
                fmt::format("partNumber={}&uploadId={}", part_number, text::uri_encode(upload_id, false)));
  c.request.body_view = body;
  c.payload_hash = payload_sha256(std::string_view(body.data(), body.size()));
  c.request.timeout = std::chrono::seconds(300);
  auto resp = co_await detail::send(*http_, credentials_.get(), std::move(c));
  auto etag = resp.header("etag");
  if (!etag || etag->empty()) throw MissingFieldError(MissingFieldError::Field::ETag, "S3 UploadPart failed: the answer holds no ETag");
  co_return strip_quotes(*etag);
}

// Parts are written in the order given, with no sorting or check for duplicates. S3 requires
// ascending part numbers, so the caller must order the list, for instance after uploading parts in
// parallel.
boost::asio::awaitable<void> S3Client::complete_multipart_upload(std::string bucket, std::string key,
                                                                 std::string upload_id,
                                                                 std::vector<CompletedPart> parts) {
  auto c = call("CompleteMultipartUpload", "POST", bucket, key, "uploadId=" + text::uri_encode(upload_id, false));
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& p : parts)
    xml += fmt::format("<Part><ETag>{}</ETag><PartNumber>{}</PartNumber></Part>", detail::xml_escape(p.etag),
                       p.part_number);
  xml += "</CompleteMultipartUpload>";
  c.request.headers.push_back({"content-type", "application/xml"});
  // Hash first, then move: once xml has been moved into the request its content can no longer be
  // relied on.
  c.payload_hash = payload_sha256(xml);
  c.request.body = std::move(xml);
  auto resp = co_await detail::send(*http_, credentials_.get(), std::move(c));
  // S3 can answer 200 with an error document when the completion fails late.
  if (resp.body.find("<Error>") != std::string::npos) throw detail::service_error("S3 CompleteMultipartUpload failed", resp);
}

boost::asio::awaitable<void> S3Client::abort_multipart_upload(std::string bucket, std::string key,
                                                              std::string upload_id) {
  auto c = call("AbortMultipartUpload", "DELETE", bucket, key, "uploadId=" + text::uri_encode(upload_id, false));
  c.request.timeout = std::chrono::seconds(30);
  co_await detail::send(*http_, credentials_.get(), std::move(c));
}

// Returns at once; the outcome of the abort is seen in the log and not by the caller.
void S3Client::abort_multipart_upload_detached(std::string bucket, std::string key, std::string upload_id) {
  // The task owns what it needs: the client object may be gone when it runs.
  auto task = [](boost::asio::any_io_executor ex, std::shared_ptr<http::Client> http,
                 std::shared_ptr<CredentialsProvider> creds, S3Settings settings, std::string bucket,
                 std::string key, std::string upload_id) -> boost::asio::awaitable<void> {
    // This client lives in the coroutine's frame, so it outlasts the awaited call that uses it.
    S3Client client(ex, http, creds, settings);
    try {
      // This limit spans the whole abort, with credentials, retries and back-off, while the 30
      // seconds set on the request apply to one attempt.
      co_await async::with_timeout(client.abort_multipart_upload(bucket, key, upload_id), std::chrono::seconds(30));
      VLOG_INFO(kTarget, "multipart upload aborted", log::kv("bucket", bucket), log::kv("key", key));
    } catch (const std::exception& e) {
      // Nobody awaits the task, so a failure ends here as a log entry.
      VLOG_ERROR(kTarget, "abort_multipart_upload failed", log::kv("bucket", bucket), log::kv("key", key),
                 log::kv("error", error_from(e).one_line()));
    }
  };
  // Everything is passed as an argument and nothing is captured. Parameters are kept in the
  // coroutine frame, while captures would live in the lambda object, which is gone once this
  // function returns.
  async::spawn(executor_, task(executor_, http_, credentials_, settings_, std::move(bucket), std::move(key),
                               std::move(upload_id)),
               "s3 abort multipart upload");
}

boost::asio::awaitable<std::string> S3Client::presign_get(std::string bucket, std::string key,
                                                          std::chrono::seconds expires) {
  // Repeats the check of call(), which this path does not go through.
  if (bucket.empty()) throw Error("S3 presign failed: the bucket name is empty");
  // A link signed with temporary credentials stops working when they expire, even if the requested
  // lifetime is longer.
  auto creds = co_await credentials_->credentials();
  SigningParams params{.service = "s3", .region = settings_.region, .time = std::chrono::system_clock::now()};
  co_return presign_url("GET", s3_object_url(settings_.endpoint, bucket, key), expires, creds, params);
}

// The client is held by reference and must outlive the guard; the three strings are owned.
MultipartGuard::MultipartGuard(S3Client& client, std::string bucket, std::string key, std::string upload_id)
    : client_(client), bucket_(std::move(bucket)), key_(std::move(key)), upload_id_(std::move(upload_id)) {}

// A destructor cannot await, so the abort is handed to a detached task. Call completed() after
// complete_multipart_upload has returned without throwing; marking it earlier would leave the
// parts of a failed completion in the bucket.
MultipartGuard::~MultipartGuard() {
  if (done_) return;
  try {
    // An exception leaving a destructor would end the program, so a failure to start the task is
    // logged instead.
    client_.abort_multipart_upload_detached(bucket_, key_, upload_id_);
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, "abort_multipart_upload failed", log::kv("bucket", bucket_), log::kv("key", key_),
               log::kv("error", e.what()));
  }
}

}  // namespace velmar::base::aws
