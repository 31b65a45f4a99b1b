// An in-memory S3Api for the file store's fault paths that a real S3 peer
// cannot produce: answers without UploadId or ETag, a failing part, a failing
// abort, requests that never answer. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error/error.hpp"
#include "base/http/client.hpp"
#include "core/src/filestore/filestore.hpp"

namespace velmar::core::filestore::testing {

// Plays the S3 side of an upload in memory and can break it at a chosen step. An upload gets an id
// on creation, collects part sizes under that id, and ends by being completed or aborted; the
// count of those that did neither shows whether the store cleans up. Records are guarded by one
// mutex and handed out as copies, so tests may look while uploads run. The fault switches are read
// without that lock. The body class at the end supplies the other side, the download being stored.
class FakeS3 final : public S3Api {
 public:
  struct Object {
    std::string content_type;
    std::string content_disposition;
    std::string data;
  };
  struct Upload {
    std::string key;
    std::string content_type;
    std::string content_disposition;
    // Keeps sizes only, not the bytes, so large uploads cost the fake no memory. Sending a part
    // number again overwrites its size.
    std::map<int, std::size_t> part_sizes;
    // The list exactly as the store passed it, so tests can check its order and its ETags.
    std::vector<PartRef> completed_with;
    bool completed = false;
    bool aborted = false;
  };

  // --- faults (set before the calls) ---
  bool no_upload_id = false;
  bool fail_create = false;
  // Part numbers start at 1, so 0 in these three fields matches no part and switches the fault
  // off.
  int no_etag_on_part = 0;   // part number answered without ETag
  int fail_part = 0;         // part number refused
  int hang_part = 0;         // part number that never answers
  bool fail_abort = false;
  bool fail_put = false;
  bool hang_put = false;
  bool fail_complete = false;
  bool fail_presign = false;
  std::chrono::milliseconds create_delay{0};

  Task<void> put_object(std::string, std::string key, std::string content_type, std::string content_disposition,
                        std::span<const char> body) override {
    // An hour stands for no answer at all. The wait comes before the lock, as a mutex held across
    // a suspension would block the other calls and might be released on another thread.
    if (hang_put) co_await sleep(std::chrono::hours(1));
    if (fail_put) throw base::Error("PutObject refused: AccessDenied");
    std::lock_guard lock(mu_);
    // The span does not own its bytes, so they are copied. A second put to the same key replaces
    // the object.
    objects_[key] = Object{content_type, content_disposition, std::string(body.data(), body.size())};
  }
  Task<std::optional<std::string>> create_multipart_upload(std::string, std::string key, std::string content_type,
                                                           std::string content_disposition) override {
    if (create_delay.count() > 0) co_await sleep(create_delay);
    std::lock_guard lock(mu_);
    // Counted after the delay and before the faults, so creates() includes refused requests but
    // not one that is still waiting.
    ++creates_;
    if (fail_create) throw base::Error("CreateMultipartUpload refused: AccessDenied");
    if (no_upload_id) co_return std::nullopt;
    // Entries are never erased, so the ids stay unique: up1, then up2.
    const std::string id = "up" + std::to_string(uploads_.size() + 1);
    uploads_[id] = Upload{key, content_type, content_disposition};
    co_return id;
  }
  Task<std::optional<std::string>> upload_part(std::string, std::string, std::string upload_id, int part_number,
                                               std::span<const char> body) override {
    if (part_number == hang_part) co_await sleep(std::chrono::hours(1));
    std::lock_guard lock(mu_);
    if (part_number == fail_part) throw base::Error("UploadPart refused: InternalError");
    // at() throws on an unknown id, so a part sent to an upload that was never created fails
    // loudly. A refused part has left no size by this point.
    uploads_.at(upload_id).part_sizes[part_number] = body.size();
    // The part is already recorded here: the upload itself worked and only the answer lacks its
    // ETag.
    if (part_number == no_etag_on_part) co_return std::nullopt;
    co_return "etag" + std::to_string(part_number);
  }
  Task<void> complete_multipart_upload(std::string, std::string, std::string upload_id,
                                       std::vector<PartRef> parts) override {
    std::lock_guard lock(mu_);
    // A refused completion leaves completed false, so the upload counts as incomplete until it is
    // aborted.
    if (fail_complete) throw base::Error("CompleteMultipartUpload refused: InvalidPart");
    auto& u = uploads_.at(upload_id);
    u.completed = true;
    u.completed_with = std::move(parts);
    co_return;
  }
  Task<void> abort_multipart_upload(std::string, std::string, std::string upload_id) override {
    std::lock_guard lock(mu_);
    // Counts attempts. A refused abort still raises the number but leaves the upload marked as not
    // aborted.
    ++aborts_;
    if (fail_abort) throw base::Error("AbortMultipartUpload refused: NoSuchUpload");
    uploads_.at(upload_id).aborted = true;
    co_return;
  }
  Task<std::string> presign_get(std::string bucket, std::string key, std::chrono::seconds expires) override {
    if (fail_presign) throw base::Error("no credentials");
    // Bucket, key and lifetime are put in the link so that tests can read them back. The signature
    // part is constant.
    co_return "https://s3.test/" + bucket + "/" + key + "?X-Amz-Expires=" + std::to_string(expires.count()) +
        "&X-Amz-Signature=deadbeef";
  }

  // --- inspection ---
  std::map<std::string, Object> objects() const {
    std::lock_guard lock(mu_);
    return objects_;
  }
  std::map<std::string, Upload> uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  int aborts() const {
    std::lock_guard lock(mu_);
    return aborts_;
  }
  int creates() const {
    std::lock_guard lock(mu_);
    return creates_;
  }
  // Uploads neither completed nor aborted.
  int incomplete() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [id, u] : uploads_) n += (!u.completed && !u.aborted) ? 1 : 0;
    return n;
  }

 private:
  // Waits on the calling coroutine's own executor without blocking a thread. When the wait is
  // cancelled, async_wait throws, so a hanging call ends early.
  static Task<void> sleep(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }

  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;
  std::map<std::string, Upload> uploads_;
  int aborts_ = 0;
  int creates_ = 0;
};

// A body delivered from memory in chunks, optionally failing after some.
class MemoryBody final : public base::http::StreamedResponse {
 public:
  // fail_after is the number of chunks delivered before the error: 1 with {"a", "b"} gives "a" and
  // then throws. A negative value means no error.
  MemoryBody(std::vector<std::string> chunks, int fail_after = -1) : chunks_(std::move(chunks)), fail_after_(fail_after) {}
  int status() const override { return 200; }
  const std::vector<base::http::Header>& headers() const override { return headers_; }
  Task<std::optional<std::string>> next_chunk() override {
    // Tested before the end of the list, so a value equal to the number of chunks fails where the
    // body would otherwise end normally.
    if (fail_after_ >= 0 && next_ == static_cast<std::size_t>(fail_after_)) {
      throw base::http::TransportError(base::http::TransportError::Kind::Timeout, "request timed out",
                                       base::http::TransportError::Stage::Body);
    }
    if (next_ >= chunks_.size()) co_return std::nullopt;
    // The chunk is moved out, so a body can be read only once.
    co_return std::move(chunks_[next_++]);
  }

 private:
  std::vector<std::string> chunks_;
  std::vector<base::http::Header> headers_;
  int fail_after_;
  std::size_t next_ = 0;
};

}  // namespace velmar::core::filestore::testing
