// s3:// loading through the AWS layer, against the loopback AWS fake of
// test/peers/aws (s3rver behind a proxy that checks every signature).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/aws/s3.hpp"
#include "base/http/client.hpp"
#include "core/src/config/loader.hpp"
#include "core/tests/config/config_test_support.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::config {
namespace {

namespace aws = velmar::base::aws;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScopedEnv;

// Uploads objects to a fake S3 server on the loopback interface and reads them back through the
// config loader, checking the text and the error messages. The server starts once for the suite
// and announces its port in a file; before each test the AWS variables are pointed at it. Uploads
// use fixed keys, while loading finds its credentials in the environment, so a test can spoil the
// loader's credentials by changing variables alone.
constexpr const char* kKeyId = "AKIDTEST";
constexpr const char* kSecretKey = "test/secret+key=";

class S3Loader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velmar::test::node_peers_available()) return;
    dir_ = new velmar::test::TempDir();
    const auto port_file = (*dir_ / "port").string();
    // With exec, node replaces the shell, so the pipe is node's own standard input and pclose
    // waits for node itself.
    const std::string cmd =
        "cd '" + velmar::test::peers_dir() + "' && exec node aws/fake_aws.mjs '" + port_file + "' >/dev/null";
    pipe_ = popen(cmd.c_str(), "w");  // the fake stops when this pipe closes
    // Waits up to 30 seconds, 600 tries of 50 ms. Until the file exists and matches, port_ stays
    // 0, which SetUp takes as no peer.
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (std::FILE* f = std::fopen(port_file.c_str(), "r")) {
        if (std::fscanf(f, "{\"port\":%d", &port_) != 1) port_ = 0;
        std::fclose(f);
      }
    }
  }
  static void TearDownTestSuite() {
    if (pipe_) pclose(pipe_);
    pipe_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    VELMAR_REQUIRE_PEER(port_ != 0, "node peers not available");
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port_);
    env_.emplace_back("AWS_ENDPOINT_URL_S3", endpoint);
    env_.emplace_back("AWS_ACCESS_KEY_ID", kKeyId);
    env_.emplace_back("AWS_SECRET_ACCESS_KEY", kSecretKey);
    env_.emplace_back("AWS_SESSION_TOKEN", std::nullopt);
    env_.emplace_back("AWS_REGION", "us-east-1");
    env_.emplace_back("AWS_PROFILE", std::nullopt);
    env_.emplace_back("AWS_EC2_METADATA_DISABLED", "true");
    // Nothing here creates these two files, so keys in the developer's own AWS files cannot stand
    // in for the test keys.
    env_.emplace_back("AWS_CONFIG_FILE", (*dir_ / "no-config").string());
    env_.emplace_back("AWS_SHARED_CREDENTIALS_FILE", (*dir_ / "no-credentials").string());
  }

  void put(const std::string& key, const std::string& body) {
    auto http = std::make_shared<base::http::Client>(rt_.executor());
    aws::S3Client client(rt_.executor(), http, aws::static_provider(aws::Credentials{kKeyId, Secret(kSecretKey)}),
                         aws::S3Settings{"us-east-1", aws::Endpoint{"http://127.0.0.1:" + std::to_string(port_), true}});
    rt_.block_on([&]() -> boost::asio::awaitable<void> {
      co_await client.put_object("bkt", key, std::span<const char>(body.data(), body.size()));
    }());
  }

  std::string load(const std::string& source) {
    return rt_.block_on(load_config_raw_from_source(source, default_fetchers()));
  }
  // Catches ConfigError alone. A load that succeeds is recorded as a failure and gives an empty
  // string, so the caller's check on the text fails too.
  std::string load_error(const std::string& source) {
    try {
      load(source);
    } catch (const ConfigError& e) {
      return e.message();
    }
    ADD_FAILURE() << "loaded " << source;
    return {};
  }

  // Scoped variables, restored in reverse order.
  struct EnvList {
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    void emplace_back(const char* name, std::optional<std::string> value) {
      vars.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
    }
    // Pops from the back because the vector's own destructor promises no order, and a name set
    // twice must get its oldest value back last.
    ~EnvList() {
      while (!vars.empty()) vars.pop_back();
    }
  } env_;
  base::async::Runtime rt_{2};
  static inline velmar::test::TempDir* dir_ = nullptr;
  static inline std::FILE* pipe_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(S3Loader, ObjectsLoadWithTheStandardChains) {
  ScopedEnv value("VELMAR_T_S3_SESSIONS", "9");
  // In a URL, '?' and '#' would end the path; here the whole rest of the address is the key,
  // unescaped, including the two-byte UTF-8 letter.
  const std::string key = "conf/a b+c?#\xC3\xA9.toml";
  put(key, "[pool]\nmax_sessions = ${VELMAR_T_S3_SESSIONS}\n");
  EXPECT_EQ(testing::parse(load("s3://bkt/" + key)).pool.max_sessions, 9u);

  // The limit is inclusive: 1048576 bytes load, one more is refused.
  put("exact", std::string(kRemoteConfigLimit, '#'));
  EXPECT_EQ(load("s3://bkt/exact").size(), kRemoteConfigLimit);
  put("over", std::string(kRemoteConfigLimit + 1, '#'));
  EXPECT_EQ(load_error("s3://bkt/over"), "config from s3://bkt/over exceeds 1 MiB limit (1048577 bytes)");
  // The text before the stray byte, a = ', is five bytes long, so the bad byte has index 5.
  put("bad", "a = '\xff'\n");
  EXPECT_EQ(load_error("s3://bkt/bad"),
            "config from s3://bkt/bad is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 5");
}

TEST_F(S3Loader, FailuresNameTheAddress) {
  EXPECT_THAT(load_error("s3://bkt/none.toml"), StartsWith("failed to fetch S3 config from s3://bkt/none.toml: "));
  EXPECT_THAT(load_error("s3://no-such-bucket/k"), StartsWith("failed to fetch S3 config from s3://no-such-bucket/k: "));
  {
    // Replaces the good secret for this block only. The request is then signed with the wrong key,
    // and the error must not repeat that key.
    ScopedEnv wrong("AWS_SECRET_ACCESS_KEY", "not-the-key");
    const std::string message = load_error("s3://bkt/none.toml");
    EXPECT_THAT(message, StartsWith("failed to fetch S3 config from s3://bkt/none.toml: "));
    EXPECT_THAT(message, ::testing::Not(HasSubstr("not-the-key")));
  }
  {
    // Each source left open by SetUp is unset as well, so the credential chain runs out instead of
    // finding a role or container on the build machine.
    ScopedEnv no_key("AWS_ACCESS_KEY_ID", std::nullopt);
    ScopedEnv no_secret("AWS_SECRET_ACCESS_KEY", std::nullopt);
    ScopedEnv no_role("AWS_ROLE_ARN", std::nullopt);
    ScopedEnv no_identity("AWS_WEB_IDENTITY_TOKEN_FILE", std::nullopt);
    ScopedEnv no_container("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", std::nullopt);
    ScopedEnv no_container_full("AWS_CONTAINER_CREDENTIALS_FULL_URI", std::nullopt);
    EXPECT_THAT(load_error("s3://bkt/k"), StartsWith("failed to fetch S3 config from s3://bkt/k: No AWS credentials found"));
  }
}

}  // namespace
}  // namespace velmar::core::config
