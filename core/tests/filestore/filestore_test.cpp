// The file store on an in-memory S3: names and keys, caps, the multipart
// stream with its part sizes and every failure path, and the aborts of an
// upload given up by its caller.
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "core/src/filestore/filestore.hpp"
#include "core/tests/filestore/fake_s3.hpp"

namespace velmar::core::filestore::testing {
namespace {

using namespace std::chrono_literals;

// Checks the file store from three sides: the returned result or error text, the records of the
// in-memory S3, and the captured log lines. The fixture owns the runtime, the fake and the log
// capture, and builds stores with short timings so that timeouts show up within a second or so.
// Most uploads go through its stream helper, which turns an exception into text and lets success
// and failure be compared alike. Aborts can finish after the upload call has returned, so some
// tests wait for the fake to settle before they look.
class Logs {
 public:
  Logs() {
    base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar_core=debug,velmar=info")});
    base::log::set_capture(&lines_);
  }
  // The logger keeps a pointer to lines_, so it has to be cleared before the vector is destroyed.
  ~Logs() { base::log::set_capture(nullptr); }
  // Counts the lines that contain every given part, in any order. The loop is bounded by both the
  // logger's own count and the vector's size.
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < base::log::captured_count() && i < lines_.size(); ++i) {
      bool all = true;
      for (auto p : parts) all = all && lines_[i].find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// The defaults lie under both caps, so a store made from them logs no capping warning.
config::FilestoreConfig settings(std::uint64_t max_mb = 250, std::uint64_t ttl = 3600) {
  config::FilestoreConfig c;
  c.bucket = "bkt";
  c.region = "us-east-1";
  c.max_file_size_mb = max_mb;
  c.presigned_ttl = ttl;
  return c;
}

class StoreTest : public ::testing::Test {
 protected:
  // The store gets the fake that s3_ points to at this moment. A test that replaces s3_ has to
  // call make() again.
  std::unique_ptr<Filestore> make(config::FilestoreConfig cfg = settings()) {
    return std::make_unique<Filestore>(cfg, s3_, rt_.executor(), FilestoreTimings{300ms, 1000ms});
  }
  // The upload's outcome: the result, or the error's text.
  std::variant<StreamResult, std::string> stream(const Filestore& fs, std::vector<std::string> chunks,
                                                 std::uint64_t declared = 0, std::optional<std::string> type = {},
                                                 int fail_after = -1) {
    // The test thread blocks here while the runtime's threads do the work. That also keeps the
    // lambda and the locals it captures by reference alive until the coroutine ends.
    return rt_.block_on([&]() -> boost::asio::awaitable<std::variant<StreamResult, std::string>> {
      auto body = std::make_unique<MemoryBody>(std::move(chunks), fail_after);
      try {
        auto r = co_await fs.stream_upload_and_presign(std::move(body), "f.bin", declared, type);
        co_return r;
      } catch (const std::exception& e) {
        co_return std::string(e.what());
      }
    }());
  }
  // Gives a fixed word for success, so one string comparison covers both outcomes and an
  // unexpected success is readable in the failure message.
  static std::string err(const std::variant<StreamResult, std::string>& v) {
    auto* s = std::get_if<std::string>(&v);
    return s ? *s : "(success)";
  }
  // Waits at most 300 times 10 ms, about 3 seconds, for detached aborts. It returns either way, so
  // the caller still has to check incomplete().
  void wait_settled() {
    for (int i = 0; i < 300 && s3_->incomplete() > 0; ++i) std::this_thread::sleep_for(10ms);
  }

  base::async::Runtime rt_{2};
  std::shared_ptr<FakeS3> s3_ = std::make_shared<FakeS3>();
  Logs logs_;
};

TEST(FilestoreNames, CleaningAndHint) {
  // Each pair of dots, slash, backslash and quote becomes an underscore: "...." holds two pairs
  // and gives "__", while "..." gives "_.". Control and non-ASCII characters are dropped, an empty
  // result becomes "unnamed", and 250 characters are cut to 200.
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/passwd", "____etc_passwd"},
      {"a\"b\\c/d", "a_b_c_d"},
      {"....", "__"},
      {"...", "_."},
      {"r\xc3\xa9sum\xc3\xa9 final.pdf", "rsum final.pdf"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "unnamed"},
      {"", "unnamed"},
      {".\xc3\xa9.", ".."},  // ".." is replaced before the é goes
      {std::string(250, 'n'), std::string(200, 'n')},
      {"tab\there", "tabhere"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_name(in), out) << in;

  // Both numbers round down: 615423 bytes is one short of 601 KB and shows as 600, and 3599
  // seconds shows as 59 minutes. The name loses only its tab here; the slash, quotes and accent
  // stay, unlike in clean_name.
  EXPECT_EQ(format_filestore_hint("r\xc3\xa9s/\"x\"\t.txt", 615423, "https://l", 3599),
            "[File: r\xc3\xa9s/\"x\".txt]\nThis file (600 KB) exceeds the 512 KB inline limit. It has been uploaded to "
            "temporary storage. Fetch the contents using the URL below:\nhttps://l\nNote: this URL expires in 59 "
            "minutes.");
  EXPECT_NE(format_filestore_hint("a", 1023, "l", 3600).find("(0 KB)"), std::string::npos);
  EXPECT_NE(format_filestore_hint("a", 1023, "l", 3600).find("expires in 60 minutes."), std::string::npos);
}

TEST_F(StoreTest, CapsAreAppliedWithOneWarningEach) {
  auto capped = make(settings(600, 700000));
  // 500 MB is counted in units of 1024 * 1024 bytes, which gives 524,288,000.
  EXPECT_EQ(capped->max_bytes(), 524'288'000u);
  EXPECT_EQ(capped->presigned_ttl(), 604'800u);
  // Seven days are 7 * 24 * 3600 = 604800 seconds.
  EXPECT_EQ(logs_.count({"presigned_ttl exceeds 7-day maximum, capping", "configured=700000", "capped=604800"}), 1u);
  EXPECT_EQ(logs_.count({"max_file_size_mb exceeds 500 MB maximum, capping", "configured=600", "capped=500"}), 1u);
  auto exact = make(settings(500, 604800));
  EXPECT_EQ(exact->max_bytes(), 524'288'000u);
  // The capture covers the whole test, so this is still the two warnings from above: values
  // exactly at the caps add none.
  EXPECT_EQ(logs_.count({"capping"}), 2u);
  EXPECT_EQ(make(settings())->max_bytes(), 262'144'000u);
  // Zero is a real limit of no bytes and does not mean unlimited.
  EXPECT_EQ(make(settings(0))->max_bytes(), 0u);
}

TEST_F(StoreTest, PartsAreSixteenMebibytesAndGoUpInOrder) {
  auto fs = make();
  const std::string mib(1 << 20, 'p');
  // 40 MiB in 1 MiB chunks: parts of 16, 16 and 8 MiB.
  auto r = stream(*fs, std::vector<std::string>(40, mib), 0, std::string("application/pdf"));
  ASSERT_TRUE(std::holds_alternative<StreamResult>(r)) << err(r);
  EXPECT_EQ(std::get<StreamResult>(r).size, 40u << 20);
  auto up = s3_->uploads().begin()->second;
  EXPECT_TRUE(up.completed);
  EXPECT_EQ(up.part_sizes, (std::map<int, std::size_t>{{1, 16u << 20}, {2, 16u << 20}, {3, 8u << 20}}));
  ASSERT_EQ(up.completed_with.size(), 3u);
  // Index 2 is part 3, so the parts were handed over in rising order, each with its own ETag.
  EXPECT_EQ(up.completed_with[2].etag, "etag3");
  EXPECT_EQ(up.content_type, "application/pdf");
  EXPECT_EQ(up.content_disposition, "attachment; filename=\"f.bin\"");
  EXPECT_TRUE(up.key.starts_with("incoming/"));
  // Fixes the shape of the key: the prefix, 36 characters, an underscore and the cleaned name, 51
  // characters in all.
  EXPECT_EQ(up.key.size(), std::string("incoming/").size() + 36 + std::string("_f.bin").size());
  EXPECT_TRUE(std::get<StreamResult>(r).link.starts_with("https://s3.test/bkt/" + up.key + "?X-Amz-Expires=3600"));
  // 41943040 is 40 * 1048576, the bytes actually streamed; the declared size was 0.
  EXPECT_EQ(logs_.count({"filestore streaming upload complete", "size=41943040"}), 1u);
}

// Reads the process's resident memory from the Linux status file. The + 6 steps over "VmRSS:", and
// atol skips the blanks and stops at the unit. Gives 0 if the file or the line is missing.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Bytes made on demand, one chunk at a time, so the body itself holds nothing.
class GeneratedBody final : public base::http::StreamedResponse {
 public:
  GeneratedBody(std::uint64_t size, std::size_t chunk) : size_(size), chunk_(chunk) {}
  int status() const override { return 200; }
  const std::vector<base::http::Header>& headers() const override { return headers_; }
  Task<std::optional<std::string>> next_chunk() override {
    if (sent_ >= size_) co_return std::nullopt;
    // The last chunk is cut to what is left, so the total is exactly size_ even when it is no
    // multiple of the chunk size.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, size_ - sent_));
    sent_ += n;
    // The letter follows the running total, moving on by one with each MiB: 'a' at first, 'b' from
    // the chunk that completes the first MiB.
    co_return std::string(n, static_cast<char>('a' + (sent_ >> 20) % 26));
  }

 private:
  std::uint64_t size_, sent_ = 0;
  std::size_t chunk_;
  std::vector<base::http::Header> headers_;
};

// 256 MiB go up in sixteen parts while the store holds one part buffer: the
// resident growth stays under 16 MiB + one chunk + 8 MiB.
TEST_F(StoreTest, A256MiBStreamUploadsWithinTheMemoryBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's quarantine keeps freed chunks resident";
#endif
  constexpr std::uint64_t kBody = 256ull << 20;
  constexpr std::size_t kChunk = 64 * 1024;
  // The default limit of 250 MB would refuse this 256 MiB body, so it is raised.
  auto fs = make(settings(500));
  // The baseline is taken just before the upload, so only growth is measured. Neither the
  // generated body nor the fake keeps the data, which leaves the store's own buffer as the main
  // cost.
  const long before = rss_kib();
  std::atomic<long> peak{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      // Only this thread writes peak, so a separate load and store are enough. Being atomic lets
      // the test thread read it.
      peak = std::max(peak.load(), rss_kib() - before);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto r = rt_.block_on([&]() -> boost::asio::awaitable<std::variant<StreamResult, std::string>> {
    auto body = std::make_unique<GeneratedBody>(kBody, kChunk);
    std::optional<std::string> type{"application/octet-stream"};
    try {
      auto res = co_await fs->stream_upload_and_presign(std::move(body), "big.bin", kBody, type);
      co_return res;
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
  }());
  done = true;
  // Joined before the first ASSERT. A failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  sampler.join();
  ASSERT_TRUE(std::holds_alternative<StreamResult>(r)) << err(r);
  EXPECT_EQ(std::get<StreamResult>(r).size, kBody);
  auto up = s3_->uploads().begin()->second;
  EXPECT_TRUE(up.completed);
  EXPECT_EQ(up.part_sizes.size(), 16u);
  // 256 MiB is a multiple of 16 MiB, so the last part is full as well.
  for (const auto& [n, size] : up.part_sizes) EXPECT_EQ(size, kPartSize) << "part " << n;
  // 16384 + 64 + 8192 = 24640 KiB: one part buffer, one chunk and a margin for the rest of the
  // process.
  const long bound_kib = static_cast<long>((16u << 20) + kChunk + (8u << 20)) / 1024;
  EXPECT_LT(peak.load(), bound_kib) << "resident growth " << peak.load() << " KiB";
  RecordProperty("rss_growth_kib", static_cast<int>(peak.load()));
}

TEST_F(StoreTest, ExactlyOnePartAndContentTypes) {
  auto fs = make();
  auto r = stream(*fs, {std::string(kPartSize, 'x')}, 0, std::string("text/plain\r\nX-Evil: 1"));
  ASSERT_TRUE(std::holds_alternative<StreamResult>(r)) << err(r);
  auto up = s3_->uploads().begin()->second;
  // A body that ends exactly on the part boundary must not be followed by an empty second part.
  EXPECT_EQ(up.part_sizes.size(), 1u);
  EXPECT_EQ(up.content_type, "application/octet-stream");  // a control character never becomes a header
}

TEST_F(StoreTest, FailuresAbortAndReturnTheFirstError) {
  // One row is one upload with a fault: the switch to set, the body, the limit, and what must come
  // out. aborts counts attempts, refused ones included, and an empty log means that no log line is
  // checked.
  struct Case {
    const char* name;
    std::function<void(FakeS3&)> fault;
    std::vector<std::string> chunks;
    std::uint64_t max_mb;
    int fail_after;
    std::string error;
    int aborts;
    std::string log;
  };
  const std::string mib(1 << 20, 'p');
  const std::vector<std::string> forty(40, mib);
  // Without an upload id there is nothing to abort, and a refused presign comes after completion,
  // so those rows expect 0 aborts. A body smaller than one part goes up as the final part, which
  // has its own error text. The limit is checked on the running total: two chunks of 600,000 bytes
  // reach 1,200,000, over the 1,048,576 of 1 MB.
  const Case cases[] = {
      {"part 2 refused, abort refused too", [](FakeS3& s) { s.fail_part = 2; s.fail_abort = true; }, forty, 250, -1,
       "upload_part 2 failed: UploadPart refused: InternalError", 1, "abort_multipart_upload also failed"},
      {"part without ETag", [](FakeS3& s) { s.no_etag_on_part = 1; }, forty, 250, -1, "upload_part 1 returned no ETag", 1,
       "streaming upload failed, aborting multipart upload"},
      {"final part refused", [](FakeS3& s) { s.fail_part = 1; }, {"small"}, 250, -1,
       "upload_part 1 (final) failed: UploadPart refused: InternalError", 1, "upload_id=up1"},
      {"final part without ETag", [](FakeS3& s) { s.no_etag_on_part = 1; }, {"small"}, 250, -1,
       "upload_part 1 (final) returned no ETag", 1, ""},
      {"read error", [](FakeS3&) {}, {"a", "b"}, 250, 1, "stream read error: request timed out", 1, ""},
      {"over the limit inside a chunk", [](FakeS3&) {}, std::vector<std::string>(2, std::string(600'000, 'q')), 1, -1,
       "file exceeds max size (1200000 > 1048576)", 1, ""},
      {"max 0 refuses any byte", [](FakeS3&) {}, {"a"}, 0, -1, "file exceeds max size (1 > 0)", 1, ""},
      {"empty body", [](FakeS3&) {}, {}, 250, -1, "stream produced no data — file may be empty or download failed", 1,
       "stream produced no data, aborting"},
      {"complete refused", [](FakeS3& s) { s.fail_complete = true; }, {"abc"}, 250, -1,
       "complete_multipart_upload failed: CompleteMultipartUpload refused: InvalidPart", 1,
       "complete_multipart_upload failed, aborting"},
      {"create refused", [](FakeS3& s) { s.fail_create = true; }, {"abc"}, 250, -1,
       "create_multipart_upload failed: CreateMultipartUpload refused: AccessDenied", 0, "create_multipart_upload failed"},
      {"no upload id", [](FakeS3& s) { s.no_upload_id = true; }, {"abc"}, 250, -1,
       "create_multipart_upload returned no upload_id", 0, ""},
      {"presign refused", [](FakeS3& s) { s.fail_presign = true; }, {"abc"}, 250, -1,
       "presigned URL generation failed: no credentials", 0, "presigned URL generation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with a fresh fake, so faults and abort counts do not carry over. It has to
    // be in place before make(), which hands it to the store.
    s3_ = std::make_shared<FakeS3>();
    c.fault(*s3_);
    auto fs = make(settings(c.max_mb));
    const auto r = stream(*fs, c.chunks, 0, std::nullopt, c.fail_after);
    // Where the abort is refused too, the error from the upload must still be the one returned;
    // the abort's failure only reaches the log.
    EXPECT_EQ(err(r), c.error);
    EXPECT_EQ(s3_->aborts(), c.aborts);
    if (!c.log.empty()) {
      EXPECT_GE(logs_.count({c.log}), 1u) << logs_.all();
    }
  }
}

TEST_F(StoreTest, DeclaredSizeIsCheckedBeforeAnyRequest) {
  auto fs = make(settings(1));
  // One byte over 1 MB is refused from the declared size alone, and no create request goes out.
  EXPECT_EQ(err(stream(*fs, {"a"}, 1'048'577)), "reported file size (1048577) exceeds max (1048576)");
  EXPECT_EQ(s3_->creates(), 0);
  // Exactly at the limit is allowed. The body is only one byte long, so a declared size that
  // differs from the real one is no error.
  EXPECT_EQ(err(stream(*fs, {"a"}, 1'048'576)), "(success)");
}

// A caller that gives up (its own time limit) leaves no incomplete upload:
// during a part, and while CreateMultipartUpload is still in flight.
TEST_F(StoreTest, GivingUpAbortsFromADetachedTask) {
  auto fs = make();
  // Runs one upload under a caller's time limit and expects the limit to win. Finishing in time is
  // reported as a failure, while the timeout itself is swallowed.
  auto give_up = [&](std::vector<std::string> chunks, std::chrono::milliseconds after) {
    rt_.block_on([&]() -> boost::asio::awaitable<void> {
      auto body = std::make_unique<MemoryBody>(std::move(chunks));
      std::optional<std::string> type;
      auto op = fs->stream_upload_and_presign(std::move(body), "g.bin", 0, type);
      try {
        co_await base::async::with_timeout(std::move(op), after);
        ADD_FAILURE() << "the upload should not finish";
      } catch (const base::async::TimeoutError&) {
      }
    }());
  };
  s3_->hang_part = 1;
  // Part 1 never answers, so the caller leaves after 200 ms with an upload already open on the S3
  // side.
  give_up({std::string(kPartSize, 'h')}, 200ms);
  wait_settled();
  EXPECT_EQ(s3_->uploads().size(), 1u);
  EXPECT_EQ(s3_->incomplete(), 0);

  s3_->hang_part = 0;
  // The caller leaves at 100 ms and the create request answers at 400 ms, so the upload id arrives
  // when nobody is waiting for it. It still has to be aborted.
  s3_->create_delay = 400ms;
  give_up({"x"}, 100ms);
  // The second upload must exist before the wait for it to settle, otherwise incomplete() is 0 and
  // the wait ends at once. The fake raises creates_ and stores the upload under one lock, so
  // seeing 2 is enough.
  for (int i = 0; i < 100 && s3_->creates() < 2; ++i) std::this_thread::sleep_for(10ms);
  wait_settled();
  EXPECT_EQ(s3_->uploads().size(), 2u);
  EXPECT_EQ(s3_->incomplete(), 0);
  EXPECT_EQ(logs_.count({"abort_multipart_upload also failed"}), 0u);

  // A failing detached abort is logged.
  s3_->create_delay = 0ms;
  s3_->hang_part = 1;
  s3_->fail_abort = true;
  give_up({std::string(kPartSize, 'h')}, 200ms);
  // Polls the log here, because a refused abort leaves the upload incomplete and wait_settled
  // would just run out its time.
  for (int i = 0; i < 200 && logs_.count({"abort_multipart_upload also failed"}) == 0; ++i) std::this_thread::sleep_for(10ms);
  // The same fake served all three rounds, so this upload has the third id, up3.
  EXPECT_EQ(logs_.count({"abort_multipart_upload also failed", "bucket=bkt", "upload_id=up3"}), 1u) << logs_.all();
}

TEST_F(StoreTest, SingleUploadTimesOutAndFails) {
  auto fs = make();
  const std::string data = "hello";
  auto upload = [&]() -> std::string {
    return rt_.block_on([&]() -> boost::asio::awaitable<std::string> {
      try {
        const std::span<const char> view(data.data(), data.size());
        co_return co_await fs->upload_and_presign(view, "n\"a/me.txt");
      } catch (const std::exception& e) {
        co_return std::string("error: ") + e.what();
      }
    }());
  };
  const std::string link = upload();
  EXPECT_TRUE(link.starts_with("https://s3.test/bkt/incoming/")) << link;
  auto obj = s3_->objects().begin()->second;
  // No type is passed in, so it comes from the .txt ending of the name.
  EXPECT_EQ(obj.content_type, "text/plain; charset=utf-8");
  // The quote and the slash in the name become underscores, so the name cannot end the quoted
  // value early.
  EXPECT_EQ(obj.content_disposition, "attachment; filename=\"n_a_me.txt\"");
  EXPECT_EQ(obj.data, "hello");
  EXPECT_EQ(logs_.count({"filestore upload complete", "size=5"}), 1u);

  s3_->hang_put = true;
  // The fake would hang for an hour; the short timings given in make() end the call instead.
  EXPECT_EQ(upload(), "error: filestore upload timed out");
  EXPECT_EQ(logs_.count({"filestore upload timed out (180s)", "bucket=bkt"}), 1u);
  s3_->hang_put = false;
  // The fake reads its switches on each call, so the same store goes from hanging to being refused
  // without being rebuilt.
  s3_->fail_put = true;
  EXPECT_EQ(upload(), "error: filestore upload failed: PutObject refused: AccessDenied");
}

}  // namespace
}  // namespace velmar::core::filestore::testing
