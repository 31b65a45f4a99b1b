// The layer driver against a loopback S3 endpoint that answers from a table:
// stored checksums (right, wrong, not Base64, absent), declared lengths, the
// failure policy and the time budget.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <map>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/aws/s3.hpp"
#include "base/http/client.hpp"
#include "test/support/peers.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/log/log.hpp"
#include "base/tests/http/client_fixture.hpp"
#include "core/src/pre_seed/pre_seed.hpp"
#include "core/tests/pre_seed/archive_fixture.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/env.hpp"

namespace velmar::core::pre_seed {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;

using ::velmar::test::ScopedEnv;

// Runs the whole layer driver, from download through checksum check to extraction, against a local
// HTTP server. A test fills objects_ with entries keyed by request path, builds a configuration
// pointing at the server, and calls run_error, which blocks until the driver finishes and returns
// its error line or an empty string. The server answers from the table, or with an S3-style 404.
// Results are judged by that string, the files in the target and the captured log. One test
// replaces the in-process server with a Node process that checks signatures, and the last one
// covers the home directory lookup.
struct Object {
  std::string body;
  std::optional<std::string> checksum;  // x-amz-checksum-sha256 as sent
  bool stall_after_head = false;        // declare the length, never send the body
  // Overrides the Content-Length sent; when empty, the body's real size is used.
  std::optional<std::uint64_t> declared;
};

// S3 sends the Base64 of the raw 32-byte digest, not of its hex form.
std::string b64_sha256(const std::string& body) {
  const auto d = base::crypto::sha256(body);
  return base::crypto::base64_encode(base::crypto::ByteView(d.data(), d.size()));
}

// Owns the fake server, its object table and the runtime the driver runs on. Tests must fill
// objects_ before calling run_error, because the server looks the path up when a request arrives.
class LayerRun : public ::testing::Test {
 protected:
  LayerRun()
      : server_([this](const velmar::test::http::Req& req, velmar::test::http::Conn& conn) { return serve(req, conn); }) {}

  static std::string not_found() {
    return velmar::test::http::response(
        404, "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>",
        {{"Content-Type", "application/xml"}});
  }

  boost::asio::awaitable<void> serve(const velmar::test::http::Req& req, velmar::test::http::Conn& conn) {
    const std::string target(req.target());
    auto it = objects_.find(target);
    if (it == objects_.end()) {
      const std::string missing = not_found();
      co_await conn.write(missing);
      co_return;
    }
    // S3 returns a stored checksum only when the request asks for it with this header. Counting
    // requests without it lets a test prove that the driver asked.
    if (req["x-amz-checksum-mode"] != "ENABLED") ++missing_checksum_mode_;
    const Object& o = it->second;
    std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n", o.declared.value_or(o.body.size()));
    if (o.checksum) head += "x-amz-checksum-sha256: " + *o.checksum + "\r\n";
    head += "\r\n";
    if (o.stall_after_head) {
      co_await conn.write(head);
      // The client gets a complete head and no body for four seconds, so a quick answer can only
      // be based on the declared length.
      co_await velmar::test::http::sleep_for(std::chrono::milliseconds(4000));
      conn.close_after = true;
      co_return;
    }
    co_await conn.write(head + o.body);
  }

  void SetUp() override {
    base::log::set_capture(&lines_);
    // Credentials come from the environment, as they would in production. The remaining settings
    // keep the host's own session token, profile, configuration files and instance metadata from
    // influencing the run.
    env_.push_back(std::make_unique<ScopedEnv>("AWS_ACCESS_KEY_ID", "AKIDTEST"));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_SECRET_ACCESS_KEY", "test/secret+key="));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_SESSION_TOKEN", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_PROFILE", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_EC2_METADATA_DISABLED", "true"));
    // No test creates "none", so the SDK-style file lookups find nothing.
    env_.push_back(std::make_unique<ScopedEnv>("AWS_CONFIG_FILE", (dir_ / "none").string()));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "none").string()));
  }
  void TearDown() override {
    base::log::set_capture(nullptr);
    env_.clear();
  }

  // Leaves the size limit, timeout and failure policy at their defaults; tests that need others
  // change the returned value.
  config::PreSeedConfig config(std::vector<std::string> sources) const {
    config::PreSeedConfig c;
    c.sources = std::move(sources);
    c.target = target_.string();
    c.region = "us-east-1";
    c.endpoint_url = server_.url("");
    return c;
  }
  // Takes the configuration by value because the driver consumes it, so a test can adjust its own
  // copy and run it again.
  std::string run_error(config::PreSeedConfig c) {
    try {
      rt_.block_on(run(std::move(c)));
    } catch (const base::Error& e) {
      return e.one_line();
    }
    return "";
  }
  bool logged(std::string_view text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Declared before server_, so the table and the counter exist before the handler can run and
  // outlive the server on destruction.
  std::map<std::string, Object> objects_;
  // Atomic because the handler and the test body may touch it from different threads.
  std::atomic<int> missing_checksum_mode_{0};
  velmar::test::http::FakeServer server_;
  velmar::test::TempDir dir_;
  fs::path target_ = dir_ / "home";
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::vector<std::string> lines_;
  base::async::Runtime rt_{2};
};

TEST_F(LayerRun, VerifiedAndUnverifiedLayersAreApplied) {
  const auto one = zip({file("bin/get-secret", "#!/bin/sh\necho one\n", 0755), file("a", "1")});
  // Both layers contain "a". Reading "2" afterwards shows that sources are applied in list order
  // and that the later one wins.
  const auto two = tar_gz({file("a", "2")});
  objects_["/bkt/one.zip"] = {one, b64_sha256(one)};
  // With no stored checksum the layer is still applied, and a log line records that it was not
  // verified.
  objects_["/bkt/two.tgz"] = {two, std::nullopt};
  EXPECT_EQ(run_error(config({"s3://bkt/one.zip", "s3://bkt/two.tgz"})), "");
  EXPECT_EQ(velmar::test::read_file(target_ / "a"), "2");
  EXPECT_TRUE(fs::exists(target_ / "bin" / "get-secret"));
  // Zero means that both downloads asked for checksum mode, including the one whose object has no
  // checksum.
  EXPECT_EQ(missing_checksum_mode_.load(), 0);
  EXPECT_TRUE(logged("hooks.pre_seed: starting sources=2 target=" + target_.string()));
  EXPECT_TRUE(logged("hooks.pre_seed: S3-native SHA-256 verified uri=s3://bkt/one.zip"));
  EXPECT_TRUE(logged("hooks.pre_seed: no S3 SHA-256 checksum, layer applied unverified uri=s3://bkt/two.tgz"));
  EXPECT_TRUE(logged("hooks.pre_seed: layer extracted successfully layer=2"));
  EXPECT_TRUE(logged("hooks.pre_seed: complete"));
}

TEST_F(LayerRun, ChecksumAndSizeFailures) {
  const auto body = zip({file("x", "x")});
  // A well-formed digest of different content, so decoding succeeds and the comparison fails. The
  // message shows both sums in hex.
  objects_["/bkt/bad-sum"] = {body, b64_sha256("other")};
  // 32 bytes encode to 44 characters; keeping 43 drops the "=" padding and makes the value
  // invalid.
  objects_["/bkt/not-b64"] = {body, b64_sha256(body).substr(0, 43)};
  // Declares 1001 bytes and then stalls, so it can only be refused in time from the
  // Content-Length.
  objects_["/bkt/big"] = {body, std::nullopt, true, 1001};
  objects_["/bkt/exact"] = {zip({file("exact", std::string(10, 'e'))}), std::nullopt};

  EXPECT_EQ(run_error(config({"s3://bkt/bad-sum"})),
            "hooks.pre_seed: S3 checksum mismatch for s3://bkt/bad-sum: expected " + base::crypto::sha256_hex("other") +
                ", got " + base::crypto::sha256_hex(body));
  EXPECT_THAT(run_error(config({"s3://bkt/not-b64"})), StartsWith("hooks.pre_seed: invalid base64 in S3 checksum: "));

  auto c = config({"s3://bkt/big"});
  c.max_bytes = 1000;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_error(c), "hooks.pre_seed: s3://bkt/big too large (1001 bytes, max 1000)");
  // The server holds the connection for 4 seconds; finishing in under 3 shows that the driver did
  // not wait for the body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));

  c = config({"s3://bkt/exact"});
  // A body exactly as large as the limit is accepted. Lowering the limit by one makes the same
  // object one byte too large.
  c.max_bytes = objects_["/bkt/exact"].body.size();
  EXPECT_EQ(run_error(c), "");
  c.max_bytes -= 1;
  EXPECT_EQ(run_error(c), fmt::format("hooks.pre_seed: s3://bkt/exact too large ({} bytes, max {})",
                                      c.max_bytes + 1, c.max_bytes));
  // The configuration never set a policy, so this also shows that abort is the default.
  EXPECT_TRUE(logged("hooks.pre_seed failed (on_failure=abort)"));
}

TEST_F(LayerRun, PolicyAddressesAndBudget) {
  const auto good = tar_gz({file("good", "g")});
  objects_["/bkt/good.tgz"] = {good, b64_sha256(good)};

  // None of these is a valid address, yet the error is about their number: the count is checked
  // before any source is parsed.
  EXPECT_EQ(run_error(config({"a", "b", "c", "d", "e", "f"})), "hooks.pre_seed: too many sources (6, max 5)");
  auto warn = config({"s3://bkt/good.tgz", "s3://bkt/good.tgz", "s3://bkt/good.tgz", "s3://bkt/good.tgz",
                      "s3://bkt/good.tgz", "s3://bkt/good.tgz"});
  // The warn policy covers failures of single layers, not a bad source list, so this still fails
  // and no layer is applied.
  warn.on_failure = config::OnFailure::Warn;
  EXPECT_EQ(run_error(warn), "hooks.pre_seed: too many sources (6, max 5)");
  EXPECT_FALSE(fs::exists(target_ / "good"));

  EXPECT_EQ(run_error(config({"https://example.invalid/layer.zip"})),
            "invalid s3:// URI 'https://example.invalid/layer.zip' \u2014 must start with s3://");
  EXPECT_EQ(run_error(config({"s3://bkt"})), "invalid s3:// URI 's3://bkt' \u2014 expected s3://<bucket>/<key>");
  EXPECT_THAT(run_error(config({"s3://bkt/missing"})), StartsWith("S3 GetObject failed for s3://bkt/missing: "));

  // The first two layers fail for different reasons, a bad address and a missing object, and the
  // third must still be applied. Layers are numbered from one in the log.
  warn = config({"https://example.invalid/layer.zip", "s3://bkt/missing", "s3://bkt/good.tgz"});
  warn.on_failure = config::OnFailure::Warn;
  EXPECT_EQ(run_error(warn), "");
  EXPECT_TRUE(fs::exists(target_ / "good"));
  EXPECT_TRUE(logged("hooks.pre_seed failed (on_failure=warn), continuing layer=1"));
  EXPECT_TRUE(logged("hooks.pre_seed failed (on_failure=warn), continuing layer=2"));

  auto none = config({"s3://bkt/good.tgz"});
  // A budget of zero means already expired, not unlimited, so the driver stops before the first
  // download.
  none.timeout_seconds = 0;
  EXPECT_EQ(run_error(none), "hooks.pre_seed: timed out before download for s3://bkt/good.tgz");
}

TEST_F(LayerRun, NoSourcesDoNothing) {
  EXPECT_EQ(run_error(config({})), "");
  // An empty list returns before anything is logged and before the target directory is created.
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(fs::exists(target_));
}

// The signed path: the shared AWS fake checks every signature with
// @smithy/signature-v4 and returns the stored checksum in checksum mode.
TEST_F(LayerRun, SignedDownloadFromTheSharedFake) {
  VELMAR_REQUIRE_PEER(velmar::test::node_peers_available(), "node peers not available");
  const auto port_file = (dir_ / "port").string();
  // exec replaces the shell with node, so node itself holds the read end of the pipe as its
  // standard input and notices when it closes.
  const std::string cmd =
      "cd '" + velmar::test::peers_dir() + "' && exec node aws/fake_aws.mjs '" + port_file + "' >/dev/null";
  std::FILE* pipe = popen(cmd.c_str(), "w");  // the fake stops when this pipe closes
  int port = 0;
  // Waits for the fake to write its port: up to 200 tries, 50 ms apart, so about ten seconds.
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::FILE* f = std::fopen(port_file.c_str(), "r")) {
      // The file may exist before its content does; the port then stays 0 and the loop tries
      // again.
      if (std::fscanf(f, "{\"port\":%d", &port) != 1) port = 0;
      std::fclose(f);
    }
  }
  ASSERT_NE(port, 0);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  const std::string layer = tar_gz({file("opt/bin/tool", "#!/bin/sh\n", 0755)});
  {
    auto http = std::make_shared<base::http::Client>(rt_.executor());
    // Uploads the layer with the same key pair that SetUp puts in the environment, so the driver's
    // later download is signed with matching credentials.
    base::aws::S3Client client(rt_.executor(), http,
                               base::aws::static_provider(base::aws::Credentials{"AKIDTEST", base::log::Secret("test/secret+key=")}),
                               base::aws::S3Settings{"us-east-1", base::aws::Endpoint{endpoint, true}});
    // The lambda temporary lives until the end of this statement, and block_on waits inside it, so
    // the references captured by the coroutine stay valid.
    rt_.block_on([&]() -> boost::asio::awaitable<void> {
      co_await client.put_object("bkt", "layers/one.tgz", std::span<const char>(layer.data(), layer.size()));
    }());
  }
  auto c = config({"s3://bkt/layers/one.tgz"});
  c.endpoint_url = endpoint;
  EXPECT_EQ(run_error(c), "");
  EXPECT_TRUE(fs::exists(target_ / "opt" / "bin" / "tool"));
  EXPECT_TRUE(logged("hooks.pre_seed: S3-native SHA-256 verified uri=s3://bkt/layers/one.tgz"));
  {
    // Same object and endpoint with another secret: the download must now fail, which shows that
    // the success above depended on the signature.
    ScopedEnv wrong("AWS_SECRET_ACCESS_KEY", "not-the-key");
    EXPECT_THAT(run_error(c), StartsWith("S3 GetObject failed for s3://bkt/layers/one.tgz: "));
  }
  // Closes the pipe and waits for the process to exit, so it does not outlive the test.
  pclose(pipe);
}

TEST(DirsHome, HomeOrTheAgentDefault) {
  {
    ScopedEnv home("HOME", "/srv/me");
    EXPECT_EQ(dirs_home(), fs::path("/srv/me"));
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(dirs_home(), fs::path("/home/agent"));
  }
  {
    // The byte 0xFF never occurs in valid UTF-8. Such a value is treated like an unset HOME and
    // gives the default.
    ScopedEnv home("HOME", "\xff");
    EXPECT_EQ(dirs_home(), fs::path("/home/agent"));
  }
}

}  // namespace
}  // namespace velmar::core::pre_seed
