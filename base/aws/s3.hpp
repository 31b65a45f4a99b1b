// The S3 operations the broker uses: streamed GetObject, PutObject, the
// multipart upload calls and presigned GET links.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/aws/config.hpp"
#include "base/aws/credentials.hpp"
#include "base/aws/service.hpp"
#include "base/http/client.hpp"

namespace velmar::base::aws {

struct S3Settings {
  std::string region;
  Endpoint endpoint;  // from resolve_endpoint(Service::S3, ...)
};

// An object body larger than the caller's limit.
class ObjectTooLargeError : public Error {
 public:
  using Error::Error;
};

// A GetObject answer: the head is known before the body is pulled. The
// transfer pauses while nobody reads, so memory stays bounded.
class ObjectStream final {
 public:
  ObjectStream(std::unique_ptr<http::StreamedResponse> response, std::uint64_t max_bytes);
  ObjectStream(ObjectStream&&) noexcept;
  ObjectStream& operator=(ObjectStream&&) noexcept;
  ~ObjectStream();

  std::optional<std::uint64_t> content_length() const { return content_length_; }
  // The stored SHA-256 checksum (standard Base64; composite ones end in "-N").
  std::optional<std::string> checksum_sha256() const;
  std::optional<std::string> etag() const;
  const std::vector<http::Header>& headers() const;

  // The next piece of the body, nullopt at its end. Throws ObjectTooLargeError
  // past the limit and the transport's error when the transfer breaks.
  boost::asio::awaitable<std::optional<std::string>> next_chunk();
  // The rest of the body in memory (still under the limit).
  boost::asio::awaitable<std::string> read_all();

 private:
  std::unique_ptr<http::StreamedResponse> response_;
  std::uint64_t max_bytes_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> content_length_;
};

// A 2xx answer that lacks a field the caller needs: CreateMultipartUpload
// without an UploadId, UploadPart without an ETag. Callers tell it from a
// refusal (ServiceError) or a transport failure.
class MissingFieldError : public Error {
 public:
  enum class Field { UploadId, ETag };
  MissingFieldError(Field field, std::string message) : Error(std::move(message)), field_(field) {}
  Field field() const noexcept { return field_; }

 private:
  Field field_;
};

struct GetObjectOptions {
  bool checksum_mode = false;  // ask S3 to return the stored checksums
  std::uint64_t max_bytes = 16 * 1024 * 1024;
};

struct PutObjectOptions {
  std::string content_type = "application/octet-stream";
  std::optional<std::string> content_disposition;
};

struct CompletedPart {
  int part_number;
  std::string etag;
};

// Options with strings are never defaulted arguments of a coroutine here:
// g++ 12 destroys such defaulted (or braced temporary) arguments twice. Pass
// them as named values.
class S3Client final {
 public:
  S3Client(boost::asio::any_io_executor executor, std::shared_ptr<http::Client> http,
           std::shared_ptr<CredentialsProvider> credentials, S3Settings settings);

  const S3Settings& settings() const noexcept { return settings_; }

  boost::asio::awaitable<ObjectStream> get_object(std::string bucket, std::string key, GetObjectOptions options = {});
  // Returns the ETag. `body` is sent from the caller's buffer, which must
  // stay alive until the call completes.
  boost::asio::awaitable<std::string> put_object(std::string bucket, std::string key, std::span<const char> body,
                                                 PutObjectOptions options);
  boost::asio::awaitable<std::string> put_object(std::string bucket, std::string key, std::span<const char> body);

  // Returns the upload id; throws MissingFieldError when the answer has none.
  boost::asio::awaitable<std::string> create_multipart_upload(std::string bucket, std::string key,
                                                              PutObjectOptions options);
  boost::asio::awaitable<std::string> create_multipart_upload(std::string bucket, std::string key);
  // Sent from `body` without a copy. Returns the part's ETag; throws
  // MissingFieldError when the answer has none.
  boost::asio::awaitable<std::string> upload_part(std::string bucket, std::string key, std::string upload_id,
                                                  int part_number, std::span<const char> body);
  boost::asio::awaitable<void> complete_multipart_upload(std::string bucket, std::string key, std::string upload_id,
                                                         std::vector<CompletedPart> parts);
  boost::asio::awaitable<void> abort_multipart_upload(std::string bucket, std::string key, std::string upload_id);
  // Sends AbortMultipartUpload from a detached task with its own 30 s limit,
  // so an upload given up by its caller is not left in the bucket.
  void abort_multipart_upload_detached(std::string bucket, std::string key, std::string upload_id);

  // A presigned GET link valid for `expires` (at most 7 days). It carries a
  // signature: hand it on, never log it.
  boost::asio::awaitable<std::string> presign_get(std::string bucket, std::string key, std::chrono::seconds expires);

 private:
  detail::Call call(std::string operation, std::string method, const std::string& bucket, const std::string& key,
                    std::string query = {});

  boost::asio::any_io_executor executor_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<CredentialsProvider> credentials_;
  S3Settings settings_;
};

// Aborts a multipart upload unless it was completed: covers both a failed
// upload and a caller whose coroutine is destroyed half way.
class MultipartGuard final {
 public:
  MultipartGuard(S3Client& client, std::string bucket, std::string key, std::string upload_id);
  ~MultipartGuard();
  MultipartGuard(const MultipartGuard&) = delete;
  MultipartGuard& operator=(const MultipartGuard&) = delete;
  void completed() noexcept { done_ = true; }

 private:
  S3Client& client_;
  std::string bucket_, key_, upload_id_;
  bool done_ = false;
};

}  // namespace velmar::base::aws
