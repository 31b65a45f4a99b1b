/*
 * Checks the offline part of the AWS support: reading the shared ini files, choosing region and
 * endpoint, building S3 object URLs and parsing credential documents. The tests hand the
 * environment over as a map through env_from and write the files they need into a temporary
 * directory. The results then flow from env_from to load_shared_config and on to static_region, or
 * straight into resolve_endpoint, whose Endpoint decides how s3_object_url places the bucket. The
 * tests share no state, so they can run in any order.
 */
#include "base/aws/config.hpp"

#include <gtest/gtest.h>

#include "base/aws/credentials.hpp"
#include "test/support/temp_dir.hpp"

namespace aws = velmar::base::aws;

namespace {

TEST(AwsIni, ProfilesFromBothFiles) {
  // The final argument true selects the rules of the config file: apart from [default], a section
  // counts as a profile when its name starts with "profile ". The indented line below the empty
  // "s3 =" is a nested setting, stored under the joined key s3.max_concurrent_requests.
  auto config = aws::parse_ini(R"([default]
region = eu-west-1
[profile dev]
region=us-west-2
s3 =
  max_concurrent_requests = 4
# comment
[sso-session corp]
sso_region = us-east-1
[other]
region = ignored
)", true);
  EXPECT_EQ(config.at("default").at("region"), "eu-west-1");
  EXPECT_EQ(config.at("dev").at("region"), "us-west-2");
  EXPECT_EQ(config.at("dev").at("s3.max_concurrent_requests"), "4");
  EXPECT_FALSE(config.contains("corp"));   // not a profile
  EXPECT_FALSE(config.contains("other"));  // config file profiles need the "profile " prefix

  // With false the rules of the credentials file apply: the bare section name is the profile, so
  // [profile x] must not turn up as x.
  auto creds = aws::parse_ini("[dev]\naws_access_key_id = AKID\n[profile x]\naws_access_key_id = no\n", false);
  EXPECT_EQ(creds.at("dev").at("aws_access_key_id"), "AKID");
  EXPECT_FALSE(creds.contains("x"));
}

TEST(AwsSharedConfig, CredentialsFileWinsAndPathsFollowEnvironment) {
  velmar::test::TempDir dir;
  // Both files give dev an access key, but just this one gives a region. The merge is therefore
  // per key: FROMCREDS replaces FROMCONFIG while us-west-2 survives.
  velmar::test::write_file(dir / "config", "[profile dev]\nregion = us-west-2\naws_access_key_id = FROMCONFIG\n");
  velmar::test::write_file(dir / "creds", "[dev]\naws_access_key_id = FROMCREDS\naws_secret_access_key = s\n");
  auto env = aws::env_from({{"AWS_CONFIG_FILE", (dir / "config").string()},
                            {"AWS_SHARED_CREDENTIALS_FILE", (dir / "creds").string()},
                            {"AWS_PROFILE", "dev"}});
  auto shared = aws::load_shared_config(env);
  // ASSERT rather than EXPECT, since the next lines dereference the pointer.
  ASSERT_NE(shared.selected(), nullptr);
  EXPECT_EQ(shared.selected()->at("aws_access_key_id"), "FROMCREDS");
  EXPECT_EQ(shared.selected()->at("region"), "us-west-2");

  // Missing files are simply empty.
  auto none = aws::load_shared_config(aws::env_from({{"HOME", (dir / "nowhere").string()}}));
  // No profile was read, so there is nothing to point to, yet the profile name still falls back to
  // "default".
  EXPECT_EQ(none.selected(), nullptr);
  EXPECT_EQ(none.profile, "default");
}

TEST(AwsRegion, StaticOrder) {
  velmar::test::TempDir dir;
  velmar::test::write_file(dir / "config", "[default]\nregion = from-profile\n");
  // Each row leaves out one more source than the winner needs: the configured value, then
  // AWS_REGION, then AWS_DEFAULT_REGION, then the profile.
  struct Case {
    std::optional<std::string> configured;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> want;
  } cases[] = {
      {"from-section", {{"AWS_REGION", "r1"}}, "from-section"},
      {std::nullopt, {{"AWS_REGION", "r1"}, {"AWS_DEFAULT_REGION", "r2"}}, "r1"},
      {std::nullopt, {{"AWS_DEFAULT_REGION", "r2"}}, "r2"},
      {std::nullopt, {{"AWS_REGION", ""}}, "from-profile"},  // empty counts as unset
      {"", {}, "from-profile"},
  };
  for (auto& c : cases) {
    // Added to every row so that the profile's region is always there to lose or win; this changes
    // the row, hence the non-const reference.
    c.env["AWS_CONFIG_FILE"] = (dir / "config").string();
    auto env = aws::env_from(c.env);
    EXPECT_EQ(aws::static_region(c.configured, env, aws::load_shared_config(env)), c.want);
  }
}

TEST(AwsEndpoint, OrderAndAddressing) {
  auto env = aws::env_from({{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9000/"}, {"AWS_ENDPOINT_URL", "https://all.example"}});
  // The explicit argument beats both variables.
  EXPECT_EQ(aws::resolve_endpoint(aws::Service::S3, "http://section:1", env, "us-east-1").url, "http://section:1");
  auto s3 = aws::resolve_endpoint(aws::Service::S3, std::nullopt, env, "us-east-1");
  // The service's own variable beats the general one, and its trailing slash is dropped so that a
  // path can be appended.
  EXPECT_EQ(s3.url, "http://127.0.0.1:9000");
  EXPECT_TRUE(s3.custom);
  EXPECT_EQ(aws::resolve_endpoint(aws::Service::SecretsManager, std::nullopt, env, "us-east-1").url, "https://all.example");
  auto sm = aws::resolve_endpoint(aws::Service::SecretsManager, std::nullopt, aws::env_from({}), "eu-west-1");
  EXPECT_EQ(sm.url, "https://secretsmanager.eu-west-1.amazonaws.com");
  EXPECT_FALSE(sm.custom);
  // Regions of the China partition use the amazonaws.com.cn suffix.
  EXPECT_EQ(aws::resolve_endpoint(aws::Service::Sts, std::nullopt, aws::env_from({}), "cn-north-1").url,
            "https://sts.cn-north-1.amazonaws.com.cn");
  // A bad explicit URL throws instead of falling back to the valid one in env.
  EXPECT_THROW(aws::resolve_endpoint(aws::Service::S3, "ftp://x", env, "us-east-1"), velmar::base::Error);

  aws::Endpoint standard{"https://s3.us-east-1.amazonaws.com", false};
  // On the standard endpoint the bucket becomes part of the host name. In the key a space turns
  // into %20 and a plus into %2B, while the slash stays a separator.
  EXPECT_EQ(aws::s3_object_url(standard, "bkt", "a b/c+d"), "https://bkt.s3.us-east-1.amazonaws.com/a%20b/c%2Bd");
  // A dot in the bucket name would add a label that the wildcard certificate of S3 does not match,
  // so the bucket goes into the path.
  EXPECT_EQ(aws::s3_object_url(standard, "my.bucket", "k"), "https://s3.us-east-1.amazonaws.com/my.bucket/k");
  // A custom endpoint takes the bucket in the path too; the last argument is appended as the
  // query.
  EXPECT_EQ(aws::s3_object_url(s3, "bkt", "k", "uploads="), "http://127.0.0.1:9000/bkt/k?uploads=");
}

TEST(AwsEnv, MetadataDisabledAnyCase) {
  // Just the word true disables the lookup, in any case; "1" does not count.
  for (auto [value, want] : {std::pair{"true", true}, {"TRUE", true}, {"True", true}, {"1", false}, {"false", false}, {"", false}})
    EXPECT_EQ(aws::instance_metadata_disabled(aws::env_from({{"AWS_EC2_METADATA_DISABLED", value}})), want) << value;
}

TEST(AwsCredentialDocs, ParseAndReject) {
  auto c = aws::detail::parse_credentials_json(
      R"({"AccessKeyId":"ASIA","SecretAccessKey":"s","Token":"t","Expiration":"2030-01-02T03:04:05Z"})", "test");
  EXPECT_EQ(c.access_key_id, "ASIA");
  EXPECT_EQ(c.session_token.expose(), "t");
  ASSERT_TRUE(c.expiration);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*c.expiration), 1893553445);
  // The token is read from SessionToken here and from Token above; both end up in session_token.
  EXPECT_EQ(aws::detail::parse_credentials_json(R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"s","SessionToken":"x"})", "p")
                .session_token.expose(),
            "x");
  // In order: no JSON at all, a missing secret key, an unsupported Version and an Expiration that
  // is no time.
  for (const char* bad : {"not json", R"({"AccessKeyId":"A"})", R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"s"})",
                          R"({"AccessKeyId":"A","SecretAccessKey":"sekrit","Expiration":"soon"})"}) {
    try {
      aws::detail::parse_credentials_json(bad, "src");
      ADD_FAILURE() << bad;
    } catch (const aws::CredentialsError& e) {
      // The message must start with the source name passed in and must not quote the document,
      // which may hold a secret.
      EXPECT_EQ(std::string(e.what()).find("sekrit"), std::string::npos);
      EXPECT_EQ(std::string(e.what()).rfind("src", 0), 0u);
    }
  }
  auto t = aws::detail::parse_iso8601("2024-01-01T00:00:00.123+01:00");
  ASSERT_TRUE(t);
  // Midnight at +01:00 is 23:00 UTC on the day before: 1704067200 - 3600 = 1704063600. The
  // fraction has to be accepted but does not show in whole seconds.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1704063600);
}

}  // namespace
