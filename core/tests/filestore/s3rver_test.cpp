// The store through the real S3 client against s3rver behind the re-signing
// proxy: a single upload and a multipart stream, each read back through its
// presigned link with the headers the store set.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "core/src/filestore/filestore.hpp"
#include "core/tests/filestore/fake_s3.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::filestore {
namespace {

using namespace std::chrono_literals;

// The node process, its port and its temp directory are static, so one server serves the whole
// suite, while each test gets its own runtime and client. A port of 0 stands for no server, which
// SetUp turns into a skip or a failure.
class S3rverStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velmar::test::node_peers_available()) return;
    dir_ = new velmar::test::TempDir();
    const auto port_file = (*dir_ / "port").string();
    // exec replaces the shell that popen starts, so the process pclose later waits for is node
    // itself.
    const std::string cmd =
        "cd '" + velmar::test::peers_dir() + "' && exec node aws/fake_aws.mjs '" + port_file + "' >/dev/null";
    pipe_ = popen(cmd.c_str(), "w");
    // Waits at most 200 x 50 ms = 10 s. The file can exist before its text is there, so a failed
    // match leaves port_ at 0 and the loop tries again.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      if (std::FILE* f = std::fopen(port_file.c_str(), "r")) {
        if (std::fscanf(f, "{\"port\":%d", &port_) != 1) port_ = 0;
        std::fclose(f);
      }
    }
  }
  static void TearDownTestSuite() {
    // pclose closes the child's stdin and waits for it to exit, so the directory with the port
    // file is removed only after the process has ended.
    if (pipe_) pclose(pipe_);
    pipe_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (port_ == 0) {
      const char* ci = std::getenv("CI");
      // A plain skip would hide a missing server, so with CI set to "true" the same state is a
      // failure.
      if (ci && std::string(ci) == "true") FAIL() << "the S3 fake (node test/peers/aws) is not available";
      GTEST_SKIP() << "node peers not available";
    }
  }
  std::shared_ptr<const Filestore> store() {
    config::FilestoreConfig cfg;
    cfg.bucket = "bkt";
    cfg.region = "us-east-1";
    cfg.endpoint = "http://127.0.0.1:" + std::to_string(port_);
    cfg.access_key_id = "AKIDTEST";
    cfg.secret_access_key = base::log::Secret("test/secret+key=");
    return rt_.block_on(Filestore::create(cfg));
  }
  base::http::Response get(const std::string& url) {
    // The closure lives until the end of the return expression and block_on waits inside it, so
    // the captured references stay valid for the whole fetch.
    return rt_.block_on([&]() -> boost::asio::awaitable<base::http::Response> {
      base::http::Request req;
      req.url = url;
      base::http::BodyCap cap{64u << 20};
      co_return co_await client_.fetch(std::move(req), cap);
    }());
  }

  base::async::Runtime rt_{2};
  // Built from the runtime's executor, so it must stay declared after rt_: it is then constructed
  // later and destroyed earlier.
  base::http::Client client_{rt_.executor()};
  static inline velmar::test::TempDir* dir_ = nullptr;
  static inline std::FILE* pipe_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(S3rverStore, UploadsReadBackThroughPresignedLinks) {
  auto fs = store();
  const std::string small = "hello from the store";
  const std::string link = rt_.block_on([&]() -> boost::asio::awaitable<std::string> {
    const std::span<const char> view(small.data(), small.size());
    // No content type is passed here. In the name, "../" comes back as two underscores and each
    // quote as one.
    co_return co_await fs->upload_and_presign(view, "../notes \"v1\".txt");
  }());
  auto r = get(link);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, small);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"__notes _v1_.txt\"");

  // 20 MiB in 1 MiB chunks: two parts.
  std::vector<std::string> chunks;
  // Chunk i is filled with the letter 'a' + i, so any offset in the stored object tells which
  // chunk it came from.
  for (int i = 0; i < 20; ++i) chunks.emplace_back(std::size_t{1} << 20, static_cast<char>('a' + i));
  const auto result = rt_.block_on([&]() -> boost::asio::awaitable<StreamResult> {
    auto body = std::make_unique<testing::MemoryBody>(chunks);
    std::optional<std::string> type{"application/zip"};
    co_return co_await fs->stream_upload_and_presign(std::move(body), "big.zip", 20u << 20, type);
  }());
  EXPECT_EQ(result.size, 20u << 20);
  r = get(result.link);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 20u << 20);
  // Offset 16 MiB is the start of chunk 16, and 'a' + 16 is 'q', so chunks out of order would show
  // here.
  EXPECT_EQ(r.body.substr((16u << 20), 3), "qqq");
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"big.zip\"");
}

TEST_F(S3rverStore, WrongKeysFailAtTheFirstRequestNotAtConstruction) {
  config::FilestoreConfig cfg;
  cfg.bucket = "bkt";
  cfg.region = "us-east-1";
  cfg.endpoint = "http://127.0.0.1:" + std::to_string(port_);
  cfg.access_key_id = "AKIDTEST";
  cfg.secret_access_key = base::log::Secret("not-the-secret");
  auto fs = rt_.block_on(Filestore::create(cfg));
  const std::string data = "x";
  const std::string outcome = rt_.block_on([&]() -> boost::asio::awaitable<std::string> {
    // Both outcomes become a string, so block_on returns normally and an upload that wrongly
    // succeeds fails the prefix check below.
    try {
      const std::span<const char> view(data.data(), data.size());
      co_await fs->upload_and_presign(view, "a.txt");
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return std::string("uploaded");
  }());
  EXPECT_TRUE(outcome.starts_with("filestore upload failed: ")) << outcome;
  EXPECT_EQ(outcome.find("not-the-secret"), std::string::npos);

  config::FilestoreConfig bad = cfg;
  bad.endpoint = "ftp://nowhere";
  // Creation accepts even an ftp endpoint, so a bad configuration is not reported here. The limit
  // is 250 x 1,048,576 bytes, with no size set in cfg.
  auto broken = rt_.block_on(Filestore::create(bad));  // still built
  EXPECT_EQ(broken->max_bytes(), 262'144'000u);
}

}  // namespace
}  // namespace velmar::core::filestore
