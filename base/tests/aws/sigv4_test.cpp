/*
 * Checks the request signer in three ways: against signatures stored in a JSON data file, against
 * literal expectations for header order, path encoding and errors, and against a Node signer fed
 * the same inputs. Each test builds credentials and signing parameters, calls the signer or its
 * canonicalizing step, and compares the output. The time enters through the parameters as fixed
 * Unix seconds, not from the clock, so results repeat from run to run. Small helpers convert
 * between JSON, time points and the header lists that the signer takes and returns.
 */
#include "base/aws/sigv4.hpp"
#include "base/text/uri.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/tests/aws/aws_test_util.hpp"
#include "test/support/peers.hpp"

namespace aws = velmar::base::aws;
namespace json = boost::json;
using velmar::base::http::Header;

namespace {

// Whole seconds convert without loss to the clock's own tick. The value 1440938160 used below is
// 2015-08-30 12:36:00 UTC.
std::chrono::system_clock::time_point at(std::int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

// Takes the text after "Signature=", a marker of 10 characters, up to the end of the value, so the
// signature has to be the last field of the header. Without an authorization header the result is
// empty, which then fails the comparison with an expected signature.
std::string signature_of(const std::vector<Header>& produced) {
  for (const auto& h : produced)
    if (h.name == "authorization") return h.value.substr(h.value.find("Signature=") + 10);
  return {};
}

// Expects an array of [name, value] string pairs; any other shape makes the JSON accessors throw
// and fails the test. Pairs keep the order of the headers and allow a name to occur twice, which
// an object would not.
std::vector<Header> headers_of(const json::value& v) {
  std::vector<Header> out;
  for (const auto& pair : v.as_array())
    out.push_back({std::string(pair.as_array()[0].as_string()), std::string(pair.as_array()[1].as_string())});
  return out;
}

TEST(SigV4, PublishedSuiteVectors) {
  auto doc = json::parse(aws::testing::data_file("sigv4_suite.json"));
  aws::Credentials creds{std::string(doc.at("access_key_id").as_string()),
                         velmar::base::log::Secret(std::string(doc.at("secret_access_key").as_string()))};
  // Service, region and time hold for the whole suite, so they are set once; method, URL, headers
  // and body come from each case.
  aws::SigningParams params;
  params.service = doc.at("service").as_string();
  params.region = doc.at("region").as_string();
  params.time = at(doc.at("time").as_int64());
  for (const auto& c : doc.at("cases").as_array()) {
    SCOPED_TRACE(std::string(c.at("name").as_string()));
    auto produced = aws::sign_headers(c.at("method").as_string(), c.at("url").as_string(), headers_of(c.at("headers")),
                                      c.at("body").as_string(), creds, params);
    EXPECT_EQ(signature_of(produced), c.at("signature").as_string());
  }
}

// The headers come back in a fixed order that callers hand on as they are.
TEST(SigV4, ProducedHeadersInOrder) {
  // The third credential is the session token. It is set here so that the optional token header
  // shows up in the result.
  aws::Credentials creds{"AKID", velmar::base::log::Secret("secret"), velmar::base::log::Secret("token")};
  aws::SigningParams params{.service = "s3", .region = "eu-west-1", .time = at(1440938160),
                            .payload_hash = std::string(aws::kUnsignedPayload), .content_sha256_header = true};
  auto produced = aws::sign_headers("GET", "https://b.s3.amazonaws.com/k", {}, "", creds, params);
  ASSERT_EQ(produced.size(), 4u);
  EXPECT_EQ(produced[0].name, "x-amz-date");
  EXPECT_EQ(produced[0].value, "20150830T123600Z");
  EXPECT_EQ(produced[1].name, "x-amz-security-token");
  EXPECT_EQ(produced[2].name, "x-amz-content-sha256");
  EXPECT_EQ(produced[2].value, "UNSIGNED-PAYLOAD");
  EXPECT_EQ(produced[3].name, "authorization");
  // SignedHeaders is sorted by name, unlike the returned list: there x-amz-content-sha256 stands
  // before x-amz-date. The host is signed although it is not among the four returned headers. The
  // comma at the end of the pattern proves that no further name follows.
  EXPECT_NE(produced[3].value.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos);

  // Without a token and with the flag off, two of the four headers must go. The payload hash is
  // still the unsigned marker, so the flag decides about the content header, not the hash.
  creds.session_token = {};
  params.content_sha256_header = false;
  produced = aws::sign_headers("GET", "https://b.s3.amazonaws.com/k", {}, "", creds, params);
  ASSERT_EQ(produced.size(), 2u);
  EXPECT_EQ(produced[1].name, "authorization");
}

TEST(SigV4, PathEncodingPerService) {
  aws::Credentials creds{"AKID", velmar::base::log::Secret("secret")};
  aws::SigningParams params{.service = "bedrock-agentcore", .region = "us-west-2", .time = at(1440938160)};
  // canonicalize takes the date as text, so it is derived from the same time as the parameters to
  // keep the two in step.
  std::string date = aws::detail::amz_date(params.time);
  const std::string url = "https://bedrock-agentcore.us-west-2.amazonaws.com/runtimes/arn%3Aaws%3Ax%2Fy/ws/shells";
  auto c = aws::detail::canonicalize("GET", url, {}, aws::kEmptyPayloadHash, date, creds, params);
  // Position 4 is the first character after "GET\n", so the search finds the end of the second
  // line and the substring is method plus path. For this service an already escaped path is
  // escaped once more: %3A becomes %253A.
  EXPECT_EQ(c.request.substr(0, c.request.find('\n', 4)), "GET\n/runtimes/arn%253Aaws%253Ax%252Fy/ws/shells");

  params.service = "s3";
  // S3 paths are used as they are: %2F and %20 are not escaped again and the "." segment stays,
  // since an object key may contain such text.
  c = aws::detail::canonicalize("GET", "https://b.s3.amazonaws.com/a%2Fb/c%20d/./e", {}, aws::kUnsignedPayload, date,
                                creds, params);
  EXPECT_EQ(c.request.substr(0, c.request.find('\n', 4)), "GET\n/a%2Fb/c%20d/./e");
}

TEST(SigV4, PresignExpiryBoundsAndNoSecretInErrors) {
  aws::Credentials creds{"AKID", velmar::base::log::Secret("wJalrSECRET")};
  aws::SigningParams params{.service = "s3", .region = "us-east-1", .time = at(1440938160)};
  // 604800 seconds are seven days, the longest expiry accepted. The loop below tries zero, a
  // negative value and one second too many.
  EXPECT_NO_THROW(aws::presign_url("GET", "https://b.s3.amazonaws.com/k", std::chrono::seconds(604800), creds, params));
  for (long bad : {0L, -1L, 604801L}) {
    try {
      aws::presign_url("GET", "https://b.s3.amazonaws.com/k", std::chrono::seconds(bad), creds, params);
      // Reached only if nothing was thrown. The other checks sit in the catch block, so without
      // this line an accepted bad expiry would go unnoticed.
      ADD_FAILURE() << bad;
    } catch (const aws::SigningError& e) {
      // The message has to name the limit but must not show the secret. Searching for just the
      // first letters of the secret also catches a shortened copy.
      EXPECT_NE(std::string(e.what()).find("604800"), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("wJalr"), std::string::npos);
    }
  }
  EXPECT_THROW(aws::sign_headers("GET", "not a url", {}, "", creds, params), aws::SigningError);
  // An empty secret must be refused explicitly, because HMAC would still compute a signature from
  // it.
  creds.secret_access_key = {};
  EXPECT_THROW(aws::sign_headers("GET", "https://h/", {}, "", creds, params), aws::SigningError);
}

// The same inputs signed here and by @smithy/signature-v4 must agree byte for byte.
TEST(SigV4, AgreesWithSmithySigner) {
  VELMAR_REQUIRE_PEER(velmar::test::node_peers_available(), "node peers not installed");
  // The defaults let a case leave out its last members. A presign of 0 selects header signing; any
  // other value is the expiry in seconds and selects a presigned URL.
  struct Case {
    std::string method, url;
    std::vector<Header> headers;
    std::string body, service;
    std::string token;
    bool unsigned_payload = false;
    bool content_header = false;
    long presign = 0;
  };
  // The key is encoded before it joins the URL; otherwise the ? and # in some keys would start a
  // query or a fragment.
  auto s3key = [](std::string key) { return "https://bkt.s3.us-east-1.amazonaws.com/" + velmar::base::text::uri_encode(key, true); };
  // The cases cover URL metacharacters, dot segments, UTF-8 bytes (\xC3\xA9 is é), a host with a
  // port, an empty query value, a path that is already escaped, and expiries up to the limit.
  std::vector<Case> cases = {
      {"GET", s3key("dir/sub/file name.txt"), {}, "", "s3", "", true, true},
      {"PUT", s3key("a+b?c#d/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.bin"), {{"Content-Type", "text/plain"}}, "hello", "s3", "", false, true},
      {"GET", s3key("x/../y/./z"), {}, "", "s3", "FwoGZXIvYXdzEJr//token+/=", true, true},
      {"POST", "http://127.0.0.1:9000/bkt/k?uploads=", {}, "", "s3", "", false, true},
      {"PUT", "http://127.0.0.1:9000/bkt/k?partNumber=2&uploadId=a%2Bb%2Fc", {}, "part", "s3", "", false, true},
      {"GET", "https://bedrock-agentcore.us-west-2.amazonaws.com/runtimes/arn%3Aaws%3Abedrock-agentcore%3Aus-west-2%3A1%3Aruntime%2Fr-1/ws/shells?qualifier=DEFAULT&shellId=vlm-0011223344556677",
       {{"host", "bedrock-agentcore.us-west-2.amazonaws.com"}, {"x-amzn-bedrock-agentcore-runtime-session-id", "sess 1"}},
       "", "bedrock-agentcore", "tok"},
      {"POST", "https://secretsmanager.us-east-1.amazonaws.com/",
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "secretsmanager.GetSecretValue"}},
       "{\"SecretId\":\"a/b\"}", "secretsmanager"},
      {"GET", s3key("my folder/r\xC3\xA9sum\xC3\xA9 #1+2?.pdf"), {}, "", "s3", "", false, false, 3600},
      {"GET", s3key("k"), {}, "", "s3", "session/token+x=", false, false, 604800},
  };
  // All cases go to Node in one array, so the program runs once. Key id, secret, time and region
  // are written out again where the parameters are built below; both places must change together
  // or the signatures differ.
  json::array input;
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  for (const auto& c : cases) {
    json::array hs;
    for (const auto& h : c.headers) hs.push_back(json::array{json::string(h.name), json::string(h.value)});
    input.push_back(json::object{{"method", c.method}, {"url", c.url}, {"headers", hs}, {"body", c.body},
                                 {"service", c.service}, {"region", c.service == "bedrock-agentcore" ? "us-west-2" : "us-east-1"},
                                 {"time", 1700000000}, {"access_key_id", "AKIDEXAMPLE"}, {"secret_access_key", secret},
                                 {"session_token", c.token}, {"unsigned_payload", c.unsigned_payload},
                                 {"content_sha256_header", c.content_header}, {"presign_expires", c.presign}});
  }
  auto out = aws::testing::run_node("sign.mjs", json::serialize(input));
  // Stops here on empty output, which the JSON parser would reject with a less helpful error.
  ASSERT_FALSE(out.empty()) << "node signer failed";
  auto results = json::parse(out).as_array();
  // Results are paired with cases by index, so the counts must match before the loop starts.
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.url);
    aws::Credentials creds{"AKIDEXAMPLE", velmar::base::log::Secret(secret), velmar::base::log::Secret(c.token)};
    aws::SigningParams params{.service = c.service,
                              .region = c.service == "bedrock-agentcore" ? "us-west-2" : "us-east-1",
                              .time = at(1700000000),
                              .payload_hash = c.unsigned_payload ? std::string(aws::kUnsignedPayload) : "",
                              .content_sha256_header = c.content_header};
    if (c.presign) {
      auto url = aws::presign_url(c.method, c.url, std::chrono::seconds(c.presign), creds, params);
      // The marker has 16 characters. The rest of the URL is taken whole, so the signature must be
      // the last query parameter for the comparison to hold.
      auto sig = url.substr(url.find("X-Amz-Signature=") + 16);
      EXPECT_EQ(sig, std::string(results[i].at("query").at("X-Amz-Signature").as_string()));
      // The token is looked up in its percent-encoded form, because characters such as + and =
      // have a meaning of their own in a query.
      if (!c.token.empty()) {
        EXPECT_NE(url.find("X-Amz-Security-Token=" + velmar::base::text::uri_encode(c.token, false)), std::string::npos);
      }
      continue;
    }
    auto produced = aws::sign_headers(c.method, c.url, c.headers, c.body, creds, params);
    const auto& ref = results[i].at("headers").as_object();
    // Each header produced here must be in the reference under exactly the same name and with the
    // same value; the reference may hold further ones.
    for (const auto& h : produced) {
      ASSERT_TRUE(ref.contains(h.name)) << h.name;
      EXPECT_EQ(h.value, ref.at(h.name).as_string()) << h.name;
    }
  }
}

}  // namespace
