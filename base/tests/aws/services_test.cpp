// S3, Secrets Manager, STS and the credential chain against the loopback fake
// of test/peers/aws (S3 through a signature-checking proxy in front of s3rver).

#include <cstdio>
#include <functional>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/aws/credentials.hpp"
#include "base/aws/s3.hpp"
#include "base/aws/secrets_manager.hpp"
#include "base/aws/sts.hpp"
#include "base/http/client.hpp"
#include "base/tests/aws/aws_test_util.hpp"
#include "test/support/peers.hpp"

namespace aws = velmar::base::aws;
namespace async = velmar::base::async;
namespace http = velmar::base::http;
using velmar::base::log::Secret;

namespace {

// Contains a slash, a plus and an equals sign, characters that encoding steps tend to change. The
// fake checks signatures against it, and the tests also search error texts for it.
constexpr const char* kSecret = "test/secret+key=";

// One fake process serves the whole suite through the static members, while every test gets its
// own runtime and HTTP client. Settings made with control() live in the fake and outlast the test,
// so a test that leaves one switched on must put it back before it ends.
class FakeAws : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves port_ at 0, which SetUp checks for each test.
    if (!velmar::test::node_peers_available()) return;
    dir_ = new velmar::test::TempDir();
    auto port_file = (*dir_ / "port").string();
    // exec makes node take the place of the shell, so that pclose waits for the fake and not for a
    // shell around it.
    std::string cmd = "cd '" + velmar::test::peers_dir() + "' && exec node aws/fake_aws.mjs '" + port_file + "' >/dev/null";
    pipe_ = popen(cmd.c_str(), "w");  // the fake stops when this pipe closes
    // Up to 600 * 50 ms = 30 s; the loop ends early once a port has been read.
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::FILE* f = std::fopen(port_file.c_str(), "r");
      if (f) {
        // Without a match port_ keeps its 0, so a file that is still empty just means another
        // round.
        std::fscanf(f, "{\"port\":%d", &port_);
        std::fclose(f);
      }
    }
  }
  static void TearDownTestSuite() {
    // The fake has to be gone before the directory with its port file is deleted.
    if (pipe_) pclose(pipe_);
    pipe_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    VELMAR_REQUIRE_PEER(port_ != 0, "node peers not available");
    http_ = std::make_shared<http::Client>(rt_.executor());
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<aws::CredentialsProvider> keys(std::string secret = kSecret) {
    return aws::static_provider(aws::Credentials{"AKIDTEST", Secret(std::move(secret))});
  }
  // Without an argument the client signs with the keys the fake accepts. The endpoint is marked
  // custom, so the bucket stays in the path.
  aws::S3Client s3(std::shared_ptr<aws::CredentialsProvider> creds = nullptr) {
    return aws::S3Client(rt_.executor(), http_, creds ? creds : keys(),
                         aws::S3Settings{"us-east-1", aws::Endpoint{endpoint(), true}});
  }
  // Sets one switch of the fake: control("throttle", 1) requests /__control/throttle/1. It returns
  // once the fake has answered, so the setting holds for the next call.
  void control(const std::string& what, int n) {
    rt_.block_on([&]() -> boost::asio::awaitable<void> {
      http::Request req;
      req.url = endpoint() + "/__control/" + what + "/" + std::to_string(n);
      co_await http_->fetch(std::move(req));
    }());
  }
  // Blocks the test thread until the coroutine is done. Tests call a capturing lambda right in the
  // argument; that temporary lives until the full expression ends, so its captures outlast the
  // coroutine. Storing such an awaitable and running it later would break this.
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return rt_.block_on(std::move(body));
  }
  // The fake's call counter `name` (sm_calls, container_calls).
  int stat(const std::string& name) {
    // at() throws when the fake has no counter of that name, so a misspelt one fails the test
    // instead of reading as 0.
    return rt_.block_on([&]() -> boost::asio::awaitable<int> {
      http::Request req;
      req.url = endpoint() + "/__stats";
      auto resp = co_await http_->fetch(std::move(req));
      co_return static_cast<int>(boost::json::parse(resp.body).at(name).as_int64());
    }());
  }
  // A chain whose only source is the fake's container credentials endpoint.
  std::shared_ptr<aws::CredentialsProvider> container_chain() {
    // The map holds no access keys, the two file paths lead nowhere and instance metadata is
    // disabled, which leaves just the container variables to find.
    return aws::default_chain(rt_.executor(), http_,
                              {.env = aws::env_from({{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
                                                     {"AWS_CONFIG_FILE", "/nonexistent"},
                                                     {"AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint() + "/container-creds"},
                                                     {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"},
                                                     {"AWS_EC2_METADATA_DISABLED", "true"}})});
  }
  // Runs `body`, which must fail, and returns the error's one-line text.
  std::string failure(const std::function<boost::asio::awaitable<void>()>& body) {
    // Returned unchanged when body succeeds, so the caller's comparison fails with a readable
    // text.
    std::string text = "(no error)";
    run([&]() -> boost::asio::awaitable<void> {
      try {
        co_await body();
      } catch (const std::exception& e) {
        text = velmar::base::error_from(e).one_line();
      }
    }());
    return text;
  }

  // Must stay ahead of http_: members are destroyed in reverse order, and the client depends on
  // this runtime's executor.
  async::Runtime rt_{2};
  std::shared_ptr<http::Client> http_;
  static inline velmar::test::TempDir* dir_ = nullptr;
  static inline std::FILE* pipe_ = nullptr;
  static inline int port_ = 0;
};

// e must not be null, because rethrowing a null exception_ptr is undefined; the caller asserts
// that first. An exception not derived from std::exception passes through.
std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return velmar::base::error_from(ex).one_line();
  }
}

TEST_F(FakeAws, S3PutGetChecksumAndCap) {
  auto client = s3();
  // Holds characters with a meaning in URLs (space, plus, question mark, hash, percent) and a
  // two-byte UTF-8 letter. The signature and the stored name both depend on encoding them the same
  // way in the put and the get.
  const std::string key = "dir/a b+c?#\xC3\xA9 100%.txt";
  const std::string body = "hello";
  // Named, not a braced temporary: g++ 12 destroys such coroutine arguments twice.
  aws::PutObjectOptions text_plain{.content_type = "text/plain"};
  run([&]() -> boost::asio::awaitable<void> {
    co_await client.put_object("bkt", key, std::span<const char>(body.data(), body.size()), text_plain);
    const aws::GetObjectOptions with_checksum{.checksum_mode = true};
    auto obj = co_await client.get_object("bkt", key, with_checksum);
    EXPECT_EQ(obj.content_length(), 5u);
    // The SHA-256 of "hello" in base64, which is the form S3 uses for checksums.
    EXPECT_EQ(obj.checksum_sha256(), "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=");
    EXPECT_EQ(co_await obj.read_all(), "hello");
    // A bucket name with dots goes path style as well.
    co_await client.put_object("my.bucket", "k", std::span<const char>(body.data(), body.size()));
    bool too_large = false;
    try {
      // One byte less than the five stored. The error comes from get_object itself, before any
      // read_all.
      const aws::GetObjectOptions small{.max_bytes = 4};
      co_await client.get_object("my.bucket", "k", small);
    } catch (const aws::ObjectTooLargeError&) {
      too_large = true;
    }
    EXPECT_TRUE(too_large);
  }());
}

TEST_F(FakeAws, S3ErrorsCarryServiceCodeAndNoSecret) {
  // The rows fail at different points: the signature check, the key lookup and the bucket lookup.
  struct Case {
    std::string secret, bucket, key, want;
  } cases[] = {
      {"wrong-secret-value", "bkt", "k", "SignatureDoesNotMatch"},
      {kSecret, "bkt", "no/such/key", "NoSuchKey"},
      {kSecret, "nobucket", "k", "NoSuchBucket"},
  };
  for (const auto& c : cases) {
    auto client = s3(keys(c.secret));
    std::exception_ptr err;
    // The exception is carried out of the coroutine because ASSERT macros contain a plain return,
    // which a coroutine does not allow.
    run([&]() -> boost::asio::awaitable<void> {
      try {
        auto obj = co_await client.get_object(c.bucket, c.key);
        // Inside the try as well, so the test does not depend on whether the error shows up in the
        // request or while reading the body.
        co_await obj.read_all();
      } catch (...) {
        err = std::current_exception();
      }
    }());
    ASSERT_TRUE(err) << c.want;
    auto text = error_text(err);
    EXPECT_NE(text.find("S3 GetObject failed"), std::string::npos) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    // Looks for the secret this row signed with, so the first row checks the wrong secret and not
    // kSecret.
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
  }
}

TEST_F(FakeAws, S3RetriesServerErrorsThenGivesUp) {
  auto client = s3();
  const std::string body = "x";
  control("fail5xx", 2);  // two failures, the third attempt succeeds
  run([&]() -> boost::asio::awaitable<void> {
    co_await client.put_object("bkt", "retry", std::span<const char>(body.data(), body.size()));
  }());
  // As many failures as there are attempts, so the last error reaches the caller.
  control("fail5xx", 3);
  std::string text;
  run([&]() -> boost::asio::awaitable<void> {
    try {
      co_await client.put_object("bkt", "retry", std::span<const char>(body.data(), body.size()));
    } catch (const aws::ServiceError& e) {
      text = e.one_line();
    }
  }());
  EXPECT_NE(text.find("SlowDown"), std::string::npos) << text;
}

TEST_F(FakeAws, S3MultipartCompositeChecksumAndAbort) {
  auto client = s3();
  // S3 wants at least 5 MiB for each part except the last, so the first part is exactly that size
  // and the four-byte tail has to come second.
  std::string part1(5 * 1024 * 1024, 'a');
  std::string part2 = "tail";
  aws::PutObjectOptions attachment{.content_type = "application/octet-stream", .content_disposition = "attachment"};
  run([&]() -> boost::asio::awaitable<void> {
    auto id = co_await client.create_multipart_upload("bkt", "multi/obj", attachment);
    aws::MultipartGuard guard(client, "bkt", "multi/obj", id);
    std::vector<aws::CompletedPart> parts;
    auto etag1 = co_await client.upload_part("bkt", "multi/obj", id, 1, std::span<const char>(part1));
    parts.push_back({1, etag1});
    auto etag2 = co_await client.upload_part("bkt", "multi/obj", id, 2, std::span<const char>(part2));
    parts.push_back({2, etag2});
    co_await client.complete_multipart_upload("bkt", "multi/obj", id, parts);
    // Has to follow the successful completion: until then the guard still aborts the upload when
    // it goes out of scope.
    guard.completed();
    // The cap of 8388608 bytes leaves room for the object's 5242880 + 4 = 5242884.
    const aws::GetObjectOptions checked{.checksum_mode = true, .max_bytes = 8 << 20};
    auto obj = co_await client.get_object("bkt", "multi/obj", checked);
    auto sum = obj.checksum_sha256().value_or("");
    // The suffix of a composite checksum is the number of parts.
    EXPECT_TRUE(sum.ends_with("-2")) << sum;
    EXPECT_EQ((co_await obj.read_all()).size(), part1.size() + part2.size());

    // A given-up upload is aborted: completing it afterwards fails.
    auto dropped = co_await client.create_multipart_upload("bkt", "multi/dropped");
    co_await client.upload_part("bkt", "multi/dropped", dropped, 1, std::span<const char>(part2));
    { aws::MultipartGuard forgotten(client, "bkt", "multi/dropped", dropped); }
    // A destructor cannot await, so the guard's abort goes on after its scope has closed. The
    // pause gives it time to reach the fake.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(500));
    co_await t.async_wait(boost::asio::use_awaitable);
    bool failed = false;
    try {
      // The ETag is made up. Checking for NoSuchUpload below shows that the call failed because
      // the upload is gone and not because of this value.
      std::vector<aws::CompletedPart> stale{{1, "x"}};
      co_await client.complete_multipart_upload("bkt", "multi/dropped", dropped, stale);
    } catch (const aws::ServiceError& e) {
      failed = true;
      EXPECT_EQ(e.code(), "NoSuchUpload");
    }
    EXPECT_TRUE(failed);
  }());
}

TEST_F(FakeAws, PresignedLinkFetchedByCurl) {
  auto client = s3();
  const std::string body = "presigned body";
  auto url = run([&]() -> boost::asio::awaitable<std::string> {
    co_await client.put_object("bkt", "p/r\xC3\xA9sum\xC3\xA9 #1.txt", std::span<const char>(body.data(), body.size()));
    // The signature travels in the query string, so curl can fetch the object without credentials.
    // The 600 seconds reappear as X-Amz-Expires=600.
    co_return co_await client.presign_get("bkt", "p/r\xC3\xA9sum\xC3\xA9 #1.txt", std::chrono::seconds(600));
  }());
  EXPECT_NE(url.find("X-Amz-Expires=600"), std::string::npos);
  std::string out;
  // The quotes keep the shell from treating the ampersands of the query as command separators.
  std::FILE* p = popen(("curl -sS --max-time 10 '" + url + "'").c_str(), "r");
  ASSERT_TRUE(p);
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  EXPECT_EQ(out, body);
}

TEST_F(FakeAws, SecretsManagerValueErrorsAndThrottling) {
  aws::SecretsManagerClient sm(http_, keys(), "us-east-1", aws::Endpoint{endpoint(), true});
  control("throttle", 1);  // retried once
  auto v = run(sm.get_secret_value("app/db"));
  ASSERT_TRUE(v.secret_string);
  EXPECT_EQ(boost::json::parse(v.secret_string->expose()).at("password").as_string(), "hunter2");
  EXPECT_EQ(v.name, "app/db");

  std::string code;
  // code stays empty when no ServiceError arrives, so the comparison below also catches a call
  // that succeeds.
  run([&]() -> boost::asio::awaitable<void> {
    try {
      co_await sm.get_secret_value("missing");
    } catch (const aws::ServiceError& e) {
      code = e.code();
    }
  }());
  EXPECT_EQ(code, "ResourceNotFoundException");
}

TEST_F(FakeAws, StsWebIdentityAndBadToken) {
  // Takes no credentials provider: the web identity token itself is the proof, and this STS call
  // is not signed.
  aws::StsClient sts(http_, "us-east-1", aws::Endpoint{endpoint(), true});
  auto c = run(sts.assume_role_with_web_identity("arn:aws:iam::1:role/r", "s", Secret("web-identity-token")));
  EXPECT_EQ(c.access_key_id, "ASIAWEBID");
  EXPECT_FALSE(c.session_token.empty());
  EXPECT_TRUE(c.expiration);
  std::string text;
  run([&]() -> boost::asio::awaitable<void> {
    try {
      co_await sts.assume_role_with_web_identity("arn:aws:iam::1:role/r", "s", Secret("forged-token-value"));
    } catch (const aws::ServiceError& e) {
      text = e.one_line();
    }
  }());
  EXPECT_NE(text.find("InvalidIdentityToken"), std::string::npos) << text;
  // The rejected token must not be quoted in the error.
  EXPECT_EQ(text.find("forged-token-value"), std::string::npos);
}

TEST_F(FakeAws, TemporaryCredentialsAreRenewedBeforeTheyExpire) {
  control("container_ttl", 120);  // inside the renewal margin: every call renews
  // Set to zero because the counter lives in the fake and may hold calls from earlier tests.
  control("container_calls", 0);
  auto chain = container_chain();
  aws::SecretsManagerClient sm(http_, chain, "us-east-1", aws::Endpoint{endpoint(), true});
  auto first = run(chain->credentials());
  auto second = run(chain->credentials());
  EXPECT_EQ(first.access_key_id, "ASIACONTAINER");
  // Different session tokens show that the second call fetched new credentials instead of
  // returning the cached ones.
  EXPECT_NE(first.session_token.expose(), second.session_token.expose());
  EXPECT_EQ(stat("container_calls"), 2);
  // The renewed token is the one the service accepts once the old one expired.
  control("expire_tokens", 1);
  // The lifetime is still 120 s, so this call renews once more, the third container call, and
  // signs with a token issued after the expiry.
  EXPECT_TRUE(run(sm.get_secret_value("app/db")).secret_string);
  // A failed renewal keeps using credentials that have not expired yet.
  control("container_fail", 100);
  // The renewal now fails, but the credentials from the call before still have most of their 120 s
  // left.
  EXPECT_TRUE(run(sm.get_secret_value("app/db")).secret_string);
  // Three calls succeeded before the failure was switched on, so a count above 3 proves that a
  // renewal was really tried.
  EXPECT_GT(stat("container_calls"), 3);
  // Later tests use the same fake and need a working source with a long lifetime.
  control("container_fail", 0);
  control("container_ttl", 3600);
}

TEST_F(FakeAws, ExpiredCredentialsGiveTheServiceCodeAndNoSecret) {
  control("container_ttl", 3600);  // cached: the chain sees no reason to renew
  // A new chain starts without cached credentials, so it picks up the 3600 s set above.
  auto chain = container_chain();
  // Kept so that the error texts can be searched for it further down.
  const std::string token = run(chain->credentials()).session_token.expose();
  aws::SecretsManagerClient sm(http_, chain, "us-east-1", aws::Endpoint{endpoint(), true});
  EXPECT_TRUE(run(sm.get_secret_value("app/db")).secret_string);

  // Now the two sides disagree: the service refuses the token while the chain still counts it as
  // valid for almost an hour.
  control("expire_tokens", 1);
  control("sm_calls", 0);
  // Shares the chain with sm, so both clients present the same refused token.
  auto client = s3(chain);
  // Braced initialisers run from left to right, so index 0 is Secrets Manager and index 1 is S3.
  const std::string texts[] = {
      failure([&]() -> boost::asio::awaitable<void> { co_await sm.get_secret_value("app/db"); }),
      failure([&]() -> boost::asio::awaitable<void> {
        auto obj = co_await client.get_object("bkt", "k");
        co_await obj.read_all();
      }),
  };
  EXPECT_NE(texts[0].find("Secrets Manager GetSecretValue failed: ExpiredTokenException"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("S3 GetObject failed: ExpiredToken: The provided token has expired."), std::string::npos)
      << texts[1];
  EXPECT_EQ(stat("sm_calls"), 1);  // a refused token is not retried
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(kSecret), std::string::npos) << t;
    EXPECT_EQ(t.find(token), std::string::npos) << t;
  }

  // A source that only has expired credentials to give is a clear failure.
  control("container_ttl", -60);
  // The first chain still holds its cached credentials and would not ask the source again; a new
  // one has to, and gets a lifetime that ended 60 s ago.
  auto stale = container_chain();
  auto text = failure([&]() -> boost::asio::awaitable<void> { co_await stale->credentials(); });
  EXPECT_EQ(text, "the credentials from container have already expired");
  EXPECT_EQ(text.find("session-token"), std::string::npos) << text;
  control("container_ttl", 3600);
}

TEST_F(FakeAws, ThrottlingIsRetriedThreeTimesWithBackoffThenFails) {
  aws::SecretsManagerClient sm(http_, keys(), "us-east-1", aws::Endpoint{endpoint(), true});
  control("sm_calls", 0);
  // Exactly one refusal for each of the three attempts, so none of them gets through.
  control("throttle", 3);
  const auto start = std::chrono::steady_clock::now();
  auto text = failure([&]() -> boost::asio::awaitable<void> { co_await sm.get_secret_value("app/db"); });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The full text fixes the order of its pieces: service and operation, error code, the service's
  // message, HTTP status.
  EXPECT_EQ(text, "Secrets Manager GetSecretValue failed: ThrottlingException: Rate exceeded: HTTP status 400");
  EXPECT_EQ(stat("sm_calls"), 3);
  // Two pauses of at least 100 ms and 200 ms lie between the three attempts.
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  control("throttle", 0);
}

TEST_F(FakeAws, TimeoutsAreRetriedThreeTimesThenFail) {
  // Long enough for an answered call on a loaded machine, short enough to keep the test quick.
  aws::CallTimeouts short_limits{.connect = std::chrono::milliseconds(2000), .total = std::chrono::milliseconds(800)};
  // The fake accepts the connection and then stays silent, so the total limit of 800 ms ends the
  // attempt, not the connect limit.
  aws::SecretsManagerClient sm(http_, keys(), "us-east-1", aws::Endpoint{endpoint(), true}, short_limits);
  control("sm_calls", 0);
  control("hang", 2);  // the third attempt is answered
  EXPECT_TRUE(run(sm.get_secret_value("app/db")).secret_string);
  EXPECT_EQ(stat("sm_calls"), 3);

  control("sm_calls", 0);
  control("hang", 3);
  const auto start = std::chrono::steady_clock::now();
  auto text = failure([&]() -> boost::asio::awaitable<void> { co_await sm.get_secret_value("app/db"); });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text.rfind("Secrets Manager GetSecretValue failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  EXPECT_EQ(stat("sm_calls"), 3);
  // Three attempts of 800 ms plus pauses of at least 100 ms and 200 ms give 2700 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(3 * 800 + 300));
  control("hang", 0);
}

// The chain and fromNodeProviderChain() pick the same source in each environment.
TEST_F(FakeAws, ChainAgreesWithJavaScriptChain) {
  velmar::test::TempDir dir;
  velmar::test::write_file(dir / "token", "web-identity-token");
  // base carries the key pair the fake knows, because the profile role in the config file uses it
  // to sign its STS call. The default pair just has to be recognised by its id.
  velmar::test::write_file(dir / "creds", "[default]\naws_access_key_id = AKIDPROFILE\naws_secret_access_key = s\n"
                                          "[base]\naws_access_key_id = AKIDTEST\naws_secret_access_key = " +
                                              std::string(kSecret) + "\n");
  // proc gets its credentials from a command: printf writes the JSON document to standard output.
  velmar::test::write_file(dir / "config", "[profile role]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\nregion = us-east-1\n"
                                           "[profile proc]\ncredential_process = printf '{\"Version\":1,\"AccessKeyId\":\"AKIDPROC\",\"SecretAccessKey\":\"s\"}'\n");
  // This path is not created, so the cases built on it find neither shared file.
  const std::string none = (dir / "none").string();
  using Env = std::map<std::string, std::string, std::less<>>;
  const Env files{{"AWS_SHARED_CREDENTIALS_FILE", (dir / "creds").string()}, {"AWS_CONFIG_FILE", (dir / "config").string()},
                  {"AWS_ENDPOINT_URL_STS", endpoint()}, {"AWS_REGION", "us-east-1"}};
  const Env empty_files{{"AWS_SHARED_CREDENTIALS_FILE", none}, {"AWS_CONFIG_FILE", none}, {"AWS_ENDPOINT_URL_STS", endpoint()},
                        {"AWS_REGION", "us-east-1"}};
  // Works on copies, so files and empty_files stay as they are for the next row; an entry in extra
  // replaces one of the same name.
  auto with = [](Env base, Env extra) {
    for (auto& [k, v] : extra) base[k] = v;
    return base;
  };
  // Each row pairs an environment with the access key id that tells which source won. In the
  // second row the key id comes without its secret, so the incomplete pair is passed over for the
  // profile. Metadata is disabled except in the row that expects ASIAIMDS, and the last row leaves
  // no source at all.
  std::vector<std::pair<Env, std::string>> cases = {
      {with(files, {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_EC2_METADATA_DISABLED", "true"}}), "AKIDENV"},
      {with(files, {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_EC2_METADATA_DISABLED", "true"}}), "AKIDPROFILE"},
      {with(files, {{"AWS_EC2_METADATA_DISABLED", "true"}}), "AKIDPROFILE"},
      {with(files, {{"AWS_PROFILE", "role"}, {"AWS_EC2_METADATA_DISABLED", "true"}}), "ASIAROLE"},
      {with(files, {{"AWS_PROFILE", "proc"}, {"AWS_EC2_METADATA_DISABLED", "true"}}), "AKIDPROC"},
      {with(empty_files, {{"AWS_WEB_IDENTITY_TOKEN_FILE", (dir / "token").string()}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                          {"AWS_EC2_METADATA_DISABLED", "true"}}), "ASIAWEBID"},
      {with(empty_files, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint() + "/container-creds"},
                          {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"}, {"AWS_EC2_METADATA_DISABLED", "true"}}), "ASIACONTAINER"},
      {with(empty_files, {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint()}}), "ASIAIMDS"},
      {with(empty_files, {{"AWS_EC2_METADATA_DISABLED", "TRUE"}}), "none"},
  };
  // The script gets one object of variables per case and answers with an array in the same order,
  // so the index ties its picks to the cases.
  boost::json::array input;
  for (auto& [env, want] : cases) {
    boost::json::object o;
    for (auto& [k, v] : env) o[k] = v;
    input.push_back(o);
  }
  auto js = aws::testing::run_node("chain.mjs", boost::json::serialize(input));
  // run_node returns an empty string on failure, which the JSON parser would reject with a less
  // helpful error.
  ASSERT_FALSE(js.empty());
  auto picked = boost::json::parse(js).as_array();
  ASSERT_EQ(picked.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Env& env = cases[i].first;
    const std::string& want = cases[i].second;
    EXPECT_EQ(picked[i].as_string(), want) << "JavaScript chain, case " << i;
    // A new chain for each case, since credentials cached by an earlier one would hide which
    // source this environment selects.
    auto chain = aws::default_chain(rt_.executor(), http_, {.env = aws::env_from(env)});
    std::string got;
    run([&]() -> boost::asio::awaitable<void> {
      // Just the error for finding nothing becomes "none", the word used in the table. Any other
      // exception leaves run() and fails the test.
      try {
        got = (co_await chain->credentials()).access_key_id;
      } catch (const aws::NoCredentialsError& e) {
        got = "none";
        EXPECT_EQ(std::string(e.what()), "No AWS credentials found");
      }
    }());
    EXPECT_EQ(got, want) << "case " << i;
  }
}

TEST_F(FakeAws, FailingSourceIsNotNoCredentials) {
  // The container source is configured but gets a wrong authorization token, so it fails. That
  // must be reported as it is and not as an absence of credentials, which would send the user
  // looking in the wrong place.
  auto chain = aws::default_chain(rt_.executor(), http_,
                                  {.env = aws::env_from({{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
                                                         {"AWS_CONFIG_FILE", "/nonexistent"},
                                                         {"AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint() + "/container-creds"},
                                                         {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong-auth-token"},
                                                         {"AWS_EC2_METADATA_DISABLED", "true"}})});
  std::string text;
  bool no_creds = false;
  run([&]() -> boost::asio::awaitable<void> {
    // NoCredentialsError is caught first so that the more general handler cannot take it.
    try {
      co_await chain->credentials();
    } catch (const aws::NoCredentialsError&) {
      no_creds = true;
    } catch (const aws::CredentialsError& e) {
      text = e.one_line();
    }
  }());
  EXPECT_FALSE(no_creds);
  // rfind with position 0 matches just at the start, so the message has to open with the name of
  // the source.
  EXPECT_EQ(text.rfind("container credentials: request failed: ", 0), 0u) << text;
  EXPECT_EQ(text.find("wrong-auth-token"), std::string::npos) << text;
}

TEST_F(FakeAws, RegionFromInstanceMetadataAndClearError) {
  auto env = aws::env_from({{"AWS_CONFIG_FILE", "/nonexistent"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint()}});
  // No region is configured, no region variable is set and the config file does not exist, so the
  // answer comes from instance metadata.
  EXPECT_EQ(run(aws::resolve_region(std::nullopt, http_, env)), "eu-central-1");
  std::string text;
  // Metadata is disabled here as well, which leaves nothing to ask.
  auto bare = aws::env_from({{"AWS_CONFIG_FILE", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  run([&]() -> boost::asio::awaitable<void> {
    try {
      co_await aws::resolve_region(std::nullopt, http_, bare);
    } catch (const aws::NoRegionError& e) {
      text = e.one_line();
    }
  }());
  // The message has to name both the variable to set and the metadata lookup.
  EXPECT_NE(text.find("AWS_REGION"), std::string::npos) << text;
  EXPECT_NE(text.find("instance metadata"), std::string::npos) << text;
}

}  // namespace

namespace {

// The fake itself is right: the real AWS JavaScript clients work against it.
TEST(FakeAwsPeer, ProvenWithRealJavaScriptClients) {
  // A plain TEST without the FakeAws fixture, so it needs just the installed node peers and no
  // running fake from here.
  VELMAR_REQUIRE_PEER(velmar::test::node_peers_available(), "node peers not installed");
  // A failed script yields an empty string, so comparing the output also checks the exit status.
  EXPECT_EQ(aws::testing::run_node("prove_fake.mjs", ""), "ok\n");
}

}  // namespace
