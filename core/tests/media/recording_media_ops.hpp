// A MediaOps for adapter tests: records every call and answers from scripts.
// Each operation takes its next answer from its queue, then the default
// (NotAnImage, nothing, no transcript). `fail_next(op)` makes the next call of
// that operation throw base::Error, for callers' unexpected-failure paths.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.hpp"
#include "core/src/media/media_ops.hpp"

namespace velmar::core::media::testing {

// One flat record for all operations; fields that an operation has no value for keep their
// defaults. The designated initialisers below follow this declaration order, so moving a field can
// stop them compiling.
struct MediaCall {
  std::string op;  // "image", "text_file", "any_file", "download_transcribe", "transcribe", "upload_public", "echo"
  std::string url;
  std::string filename;
  std::optional<std::string> mime;
  std::uint64_t size = 0;           // declared size, or the body / audio length
  std::optional<std::string> bearer;  // the token as sent (tests may look)
  // Operations that take the store by reference set this to true; only text_file, which takes a
  // pointer, can report false.
  bool store = false;               // a Filestore was passed
  std::string body;                 // upload body or audio bytes
  std::string model;                // the SttConfig's model (transcription calls)
  std::vector<stt::EchoEntry> entries;  // post_echo
  std::string channel_id;           // post_echo
  std::string message_id;           // post_echo
};

// Each operation first records its call, then takes its answer. A scripted failure is thrown while
// recording, so the answer queued for that call is not consumed and goes to the next successful
// one.
class RecordingMediaOps : public MediaOps {
 public:
  // --- scripts (set before the calls) ---
  std::deque<ImageResult> image_answers;
  // An entry may itself be empty: queueing nullopt and then a block makes the first call return
  // nothing and the second the block.
  std::deque<std::optional<TextFileBlock>> text_file_answers;
  std::deque<std::optional<acp::ContentBlock>> any_file_answers;
  std::deque<std::optional<std::string>> download_transcribe_answers;
  std::deque<std::optional<std::string>> transcribe_answers;
  std::deque<std::optional<TextFileBlock>> upload_public_answers;

  // Counts add up: one call with the default and one with count 2 make the next three calls fail.
  // The name must match the op string that the operation records, otherwise nothing fails.
  void fail_next(const std::string& op, int count = 1) {
    std::lock_guard lock(mu_);
    failures_[op] += count;
  }

  // --- inspection ---
  std::vector<MediaCall> calls() const {
    // Returns a copy, so a test can go through it while other threads keep recording.
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<MediaCall> calls_of(const std::string& op) const {
    std::vector<MediaCall> out;
    // Works on the copy from calls(), which takes the lock itself; holding mu_ here as well would
    // deadlock, as the mutex is not recursive.
    for (auto& c : calls())
      if (c.op == op) out.push_back(c);
    return out;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Polls every 2 ms until n calls are recorded, and returns false once the limit has passed. A
  // call counts as soon as it is recorded, before its answer is taken, so true does not mean that
  // the operation has finished.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  Task<ImageResult> download_and_encode_image(std::string url, std::optional<std::string> mime_hint,
                                              std::string filename, std::uint64_t declared_size,
                                              Bearer bearer) override {
    MediaCall c{.op = "image", .url = url, .filename = filename, .mime = mime_hint, .size = declared_size};
    c.bearer = token(bearer);
    record(std::move(c));
    // Reached only if record did not throw.
    co_return next(image_answers, ImageResult{MediaFetchError::not_an_image()});
  }
  Task<std::optional<TextFileBlock>> download_and_read_text_file(std::string url, std::string filename,
                                                                 std::uint64_t size, Bearer bearer,
                                                                 const filestore::Filestore* store) override {
    MediaCall c{.op = "text_file", .url = url, .filename = filename, .size = size};
    c.bearer = token(bearer);
    // Keeps whether a store was given, not which one.
    c.store = store != nullptr;
    record(std::move(c));
    co_return next(text_file_answers, std::optional<TextFileBlock>{});
  }
  Task<std::optional<acp::ContentBlock>> download_and_upload_any_file(std::string url,
                                                                      std::optional<std::string> mime,
                                                                      std::string filename,
                                                                      std::uint64_t declared_size, Bearer bearer,
                                                                      const filestore::Filestore&) override {
    MediaCall c{.op = "any_file", .url = url, .filename = filename, .mime = mime, .size = declared_size};
    c.bearer = token(bearer);
    c.store = true;
    record(std::move(c));
    co_return next(any_file_answers, std::optional<acp::ContentBlock>{});
  }
  Task<std::optional<std::string>> download_and_transcribe(std::string url, std::string filename, std::string mime,
                                                           std::uint64_t declared_size, Bearer bearer,
                                                           config::SttConfig cfg) override {
    MediaCall c{.op = "download_transcribe", .url = url, .filename = filename, .mime = mime, .size = declared_size};
    c.bearer = token(bearer);
    c.model = cfg.model;
    record(std::move(c));
    co_return next(download_transcribe_answers, std::optional<std::string>{});
  }
  Task<std::optional<std::string>> transcribe(config::SttConfig cfg, std::string audio, std::string filename,
                                              std::string mime) override {
    // There is no url, since the audio arrives as bytes; size is its length.
    MediaCall c{.op = "transcribe", .filename = filename, .mime = mime, .size = audio.size()};
    c.body = audio;
    c.model = cfg.model;
    record(std::move(c));
    co_return next(transcribe_answers, std::optional<std::string>{});
  }
  Task<std::optional<TextFileBlock>> upload_bytes_to_filestore_public(std::string filename, std::string body,
                                                                      const filestore::Filestore&) override {
    MediaCall c{.op = "upload_public", .filename = filename, .size = body.size()};
    c.body = body;
    c.store = true;
    record(std::move(c));
    co_return next(upload_public_answers, std::optional<TextFileBlock>{});
  }
  Task<void> post_echo(chat::ChatAdapter&, chat::ChannelRef channel, chat::MessageRef message,
                       config::SttConfig, std::vector<stt::EchoEntry> entries) override {
    // Has no answer queue as it returns nothing, yet fail_next("echo") works because record does
    // the throwing.
    MediaCall c{.op = "echo", .channel_id = channel.channel_id, .message_id = message.message_id};
    c.entries = entries;
    record(std::move(c));
    co_return;
  }

 private:
  // A missing bearer gives nullopt, which stays distinct from a token that is an empty string.
  static std::optional<std::string> token(const Bearer& b) {
    if (!b) return std::nullopt;
    return b->expose();
  }
  void record(MediaCall c) {
    std::lock_guard lock(mu_);
    // Copied before c is moved into the list, because the lookup and the error text still need it.
    const std::string op = c.op;
    // Stored before the failure check, so a call that is made to fail still shows up in calls().
    calls_.push_back(std::move(c));
    auto it = failures_.find(op);
    // With a count of 2, two calls throw and leave 0, after which the entry has no effect. The
    // lock is released as the exception leaves.
    if (it != failures_.end() && it->second > 0) {
      --it->second;
      throw base::Error("scripted " + op + " failure");
    }
  }
  template <class T>
  T next(std::deque<T>& queue, T fallback) {
    std::lock_guard lock(mu_);
    if (queue.empty()) return fallback;
    // Taking the front and popping it under one lock gives concurrent callers different answers,
    // in queue order.
    T v = std::move(queue.front());
    queue.pop_front();
    return v;
  }

  // Guards the call list, the failure counts and the queues while an answer is taken. Tests fill
  // the queues without it, which is why scripts must be set before the calls. Mutable so that the
  // const inspection methods can lock it.
  mutable std::mutex mu_;
  std::vector<MediaCall> calls_;
  std::map<std::string, int> failures_;
};

}  // namespace velmar::core::media::testing
