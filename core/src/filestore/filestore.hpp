// The file store: attachments too large for a prompt go into an S3 bucket and
// the agent gets a presigned GET link. One Filestore is built at start-up from
// [filestore] and shared read-only; any number of uploads may run on it.
//
// A streaming upload holds at most one 16 MiB part plus one chunk in memory.
// From CreateMultipartUpload on, every failure, and a caller giving up (its
// own time limit drops the operation), ends in AbortMultipartUpload: a
// given-up upload is aborted from a detached task with its own 30 s limit.
// The access keys are kept only inside the S3 client; links are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "core/src/config/config.hpp"

namespace velmar::base::http {
class StreamedResponse;
}

namespace velmar::core::filestore {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::uint64_t kMaxTtlSeconds = 604'800;  // 7 days
inline constexpr std::uint64_t kMaxFileSizeMb = 500;
inline constexpr std::size_t kPartSize = 16'777'216;

struct PartRef {
  int part_number;
  std::string etag;
};

// The six S3 operations the store uses. create_multipart_upload and
// upload_part return nullopt when S3's answer lacks the UploadId or ETag;
// every refusal is thrown.
class S3Api {
 public:
  virtual ~S3Api() = default;
  virtual Task<void> put_object(std::string bucket, std::string key, std::string content_type,
                                std::string content_disposition, std::span<const char> body) = 0;
  virtual Task<std::optional<std::string>> create_multipart_upload(std::string bucket, std::string key,
                                                                   std::string content_type,
                                                                   std::string content_disposition) = 0;
  // Sent from `body` without a copy.
  virtual Task<std::optional<std::string>> upload_part(std::string bucket, std::string key, std::string upload_id,
                                                       int part_number, std::span<const char> body) = 0;
  virtual Task<void> complete_multipart_upload(std::string bucket, std::string key, std::string upload_id,
                                               std::vector<PartRef> parts) = 0;
  virtual Task<void> abort_multipart_upload(std::string bucket, std::string key, std::string upload_id) = 0;
  virtual Task<std::string> presign_get(std::string bucket, std::string key, std::chrono::seconds expires) = 0;
};

// Test seams: the limits of one request and of the detached abort.
struct FilestoreTimings {
  std::chrono::milliseconds put{180'000};
  std::chrono::milliseconds abort{30'000};
};

// A failed upload; the message is the text the callers log.
class FilestoreError : public base::Error {
 public:
  using base::Error::Error;
};

struct StreamResult {
  std::string link;
  std::uint64_t size;
};

class Filestore final {
 public:
  // Builds the real S3 client (static keys when both are set, else the
  // default chain; a configured endpoint gets path style). Never fails: a
  // credential or endpoint problem shows at the first request. Logs the cap
  // warnings. (`new` in the product's words; a keyword here.)
  static Task<std::shared_ptr<const Filestore>> create(config::FilestoreConfig cfg);
  // Test seam: any S3Api, the executor for detached aborts, shorter limits.
  Filestore(const config::FilestoreConfig& cfg, std::shared_ptr<S3Api> api, boost::asio::any_io_executor executor,
            FilestoreTimings timings = {});

  const std::string& bucket() const noexcept { return bucket_; }
  const std::string& prefix() const noexcept { return prefix_; }
  std::uint64_t max_bytes() const noexcept { return max_bytes_; }
  std::uint64_t presigned_ttl() const noexcept { return presigned_ttl_; }  // seconds

  // One PutObject (180 s) as "text/plain; charset=utf-8", then the link.
  // Throws FilestoreError.
  Task<std::string> upload_and_presign(std::span<const char> data, std::string filename) const;
  // A multipart upload of the body, pulled one chunk at a time. Throws
  // FilestoreError. No time limit of its own.
  Task<StreamResult> stream_upload_and_presign(std::unique_ptr<base::http::StreamedResponse> body,
                                               std::string filename, std::uint64_t declared_size,
                                               std::optional<std::string> content_type) const;

 private:
  Task<std::string> presign(const std::string& key) const;
  void abort_detached(std::string key, std::string upload_id) const;

  std::shared_ptr<S3Api> api_;
  boost::asio::any_io_executor executor_;
  FilestoreTimings timings_;
  std::string bucket_;
  std::string prefix_;
  std::uint64_t presigned_ttl_;
  std::uint64_t max_bytes_;
};

// The key's form of a file name: '"', '/', '\' to '_', ".." to '_', printable
// ASCII only, 200 characters, "unnamed" when nothing is left.
std::string clean_name(std::string_view filename);
std::string format_filestore_hint(std::string_view filename, std::uint64_t size, std::string_view link,
                                  std::uint64_t ttl_seconds);

}  // namespace velmar::core::filestore
