// A large multipart upload keeps memory flat: a 256 MiB file goes to the
// loopback fake of test/peers/aws part by part through one reused buffer, and
// the process's resident set may grow by less than 32 MiB while it does.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/aws/credentials.hpp"
#include "base/aws/s3.hpp"
#include "base/http/client.hpp"
#include "base/tests/aws/aws_test_util.hpp"
#include "test/support/peers.hpp"

namespace aws = velmar::base::aws;
namespace async = velmar::base::async;
namespace http = velmar::base::http;
using velmar::base::log::Secret;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// Keep this a whole multiple of kPartSize: the test divides the two to get the expected number of
// parts, 256 / 8 = 32.
constexpr std::size_t kFileSize = 256 * kMiB;
constexpr std::size_t kPartSize = 8 * kMiB;
// Room for four parts, far less than the file, so holding on to the parts already sent would break
// the limit.
constexpr long kMaxGrowthKiB = 32 * 1024;

// VmRSS of this process in KiB, or -1 when /proc does not say.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The line looks like "VmRSS:    1234 kB". substr(6) cuts the label, and stol skips the blanks
  // and stops at the unit.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Samples the resident set on its own thread until stopped; keeps the peak.
class PeakRss final {
 public:
  // Starts from a reading taken on the constructing thread, so the peak is meaningful even before
  // the first sample.
  PeakRss() : peak_(resident_kib()), thread_([this] {
                while (!stop_.load()) {
                  long now = resident_kib();
                  // A plain load and store is enough because there is one writer at a time: this
                  // thread until it is joined, then stop().
                  if (now > peak_.load()) peak_.store(now);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
              }) {}
  // Needed when the upload throws before stop() is called: destroying a thread that is still
  // joinable ends the process.
  ~PeakRss() { stop(); }
  PeakRss(const PeakRss&) = delete;
  PeakRss& operator=(const PeakRss&) = delete;
  // Can be called twice, as the destructor does after an explicit call, because the second time
  // the thread is no longer joinable. The reading after the join catches growth since the last
  // sample.
  long stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    long now = resident_kib();
    if (now > peak_.load()) peak_.store(now);
    return peak_.load();
  }

 private:
  // The order matters: members are initialised as declared, and the thread uses stop_ and peak_ as
  // soon as it starts.
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_;
  std::thread thread_;
};

class MultipartMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velmar::test::node_peers_available()) return;
    dir_ = new velmar::test::TempDir();
    auto port_file = (*dir_ / "port").string();
    // exec replaces the shell with node, so the process that pclose waits for is the fake itself.
    std::string cmd = "cd '" + velmar::test::peers_dir() + "' && exec node aws/fake_aws.mjs '" + port_file + "' >/dev/null";
    pipe_ = popen(cmd.c_str(), "w");  // the fake stops when this pipe closes
    // Waits at most 600 * 50 ms = 30 s for the fake to write its port.
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::FILE* f = std::fopen(port_file.c_str(), "r");
      if (f) {
        // The file can exist before its content does; port_ stays 0 then and the loop looks again.
        if (std::fscanf(f, "{\"port\":%d", &port_) != 1) port_ = 0;
        std::fclose(f);
      }
    }
  }
  static void TearDownTestSuite() {
    // Ends the fake before the directory holding its port file is removed.
    if (pipe_) pclose(pipe_);
    pipe_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    VELMAR_REQUIRE_PEER(port_ != 0, "node peers not available");
    http_ = std::make_shared<http::Client>(rt_.executor());
  }
  aws::S3Client s3() {
    auto creds = aws::static_provider(aws::Credentials{"AKIDTEST", Secret(std::string("test/secret+key="))});
    return aws::S3Client(rt_.executor(), http_, creds,
                         aws::S3Settings{"us-east-1", aws::Endpoint{"http://127.0.0.1:" + std::to_string(port_), true}});
  }

  // Declared before http_ so that the client, which uses this runtime's executor, is destroyed
  // first.
  async::Runtime rt_{2};
  std::shared_ptr<http::Client> http_;
  static inline velmar::test::TempDir* dir_ = nullptr;
  static inline std::FILE* pipe_ = nullptr;
  static inline int port_ = 0;
};

// Writes `size` bytes whose content varies per MiB, so a part sent twice or
// out of order changes the stored checksum.
void write_big_file(const std::string& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(kMiB, '\0');
  for (std::size_t done = 0; done < size; done += block.size()) {
    // i is a multiple of 64, so MiB number 3 holds 3, 67, 131, 195 and so on. The 256 blocks of
    // the test file each start with a different byte.
    for (std::size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>((done / kMiB + i) & 0xff);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ASSERT_TRUE(out.good());
}

TEST_F(MultipartMemory, LargeFileUploadKeepsResidentSetFlat) {
  velmar::test::TempDir files;
  const std::string path = (files / "big.bin").string();
  write_big_file(path, kFileSize);
  auto client = s3();
  // Allocated and zero-filled before the first reading, so its 8 MiB belong to the baseline and
  // not to the growth.
  std::vector<char> buffer(kPartSize);  // the one buffer every part is read into
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.is_open());

  const long before = resident_kib();
  const auto started = std::chrono::steady_clock::now();
  PeakRss sampler;
  std::optional<std::uint64_t> stored_length;
  std::string checksum;
  rt_.block_on([&]() -> boost::asio::awaitable<void> {
    auto id = co_await client.create_multipart_upload("bkt", "big/file.bin");
    // Aborts the upload if an exception leaves this block before completed() is called.
    aws::MultipartGuard guard(client, "bkt", "big/file.bin", id);
    std::vector<aws::CompletedPart> parts;
    for (int number = 1;; ++number) {
      // A short read sets the stream's fail state, so gcount decides: 32 full reads here, then one
      // of 0 bytes that ends the loop.
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      // The span points into buffer, so the part must be finished before the next read overwrites
      // it.
      auto etag = co_await client.upload_part("bkt", "big/file.bin", id, number, std::span<const char>(buffer.data(), got));
      parts.push_back({number, std::move(etag)});
    }
    co_await client.complete_multipart_upload("bkt", "big/file.bin", id, parts);
    guard.completed();
    // The body is not read into a string afterwards, as that alone would add 256 MiB.
    aws::GetObjectOptions head{.checksum_mode = true, .max_bytes = kFileSize};
    auto obj = co_await client.get_object("bkt", "big/file.bin", head);
    stored_length = obj.content_length();
    checksum = obj.checksum_sha256().value_or("");
  }());
  const long peak = sampler.stop();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[ upload   ] " << kFileSize / kMiB << " MiB in " << seconds << " s; resident " << before << " KiB before, "
            << peak << " KiB peak\n";

  EXPECT_EQ(stored_length, kFileSize);
  // A multipart object's checksum is composite and ends in the number of parts, here "-32".
  EXPECT_TRUE(checksum.ends_with("-" + std::to_string(kFileSize / kPartSize))) << checksum;
#if defined(__SANITIZE_ADDRESS__)
  // Skips after the upload checks, so a failure in those still counts.
  GTEST_SKIP() << "resident set not meaningful under AddressSanitizer; upload checked";
#else
  // Rejects the -1 of resident_kib(), which would make the difference below meaningless.
  ASSERT_GT(before, 0) << "no VmRSS in /proc/self/status";
  EXPECT_LT(peak - before, kMaxGrowthKiB) << "resident set grew from " << before << " KiB to " << peak << " KiB";
#endif
}

}  // namespace
