// SigV4 signing cost: header signing of a typical S3 GET and a JSON POST, and
// a presigned link. Measured against nothing but itself: it must stay in
// microseconds so signing never shows next to the network time of a call.
#include <benchmark/benchmark.h>

#include "base/aws/sigv4.hpp"

namespace aws = velmar::base::aws;

namespace {

aws::Credentials creds() {
  return aws::Credentials{"AKIDEXAMPLE", velmar::base::log::Secret("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
                          velmar::base::log::Secret("session-token")};
}

void BM_SignS3Get(benchmark::State& state) {
  auto c = creds();
  aws::SigningParams p{.service = "s3", .region = "us-east-1", .payload_hash = std::string(aws::kUnsignedPayload),
                       .content_sha256_header = true};
  const std::string url = "https://bucket.s3.us-east-1.amazonaws.com/incoming/0b6f1c2e-6a55-4a49-9d2a-2f0f3a1f7d11_report%20final.pdf";
  for (auto _ : state) benchmark::DoNotOptimize(aws::sign_headers("GET", url, {{"x-amz-checksum-mode", "ENABLED"}}, "", c, p));
}
BENCHMARK(BM_SignS3Get);

void BM_SignJsonPost(benchmark::State& state) {
  auto c = creds();
  aws::SigningParams p{.service = "secretsmanager", .region = "us-east-1"};
  const std::string body = R"({"SecretId":"prod/app/database"})";
  const std::vector<velmar::base::http::Header> headers = {{"content-type", "application/x-amz-json-1.1"},
                                                           {"x-amz-target", "secretsmanager.GetSecretValue"}};
  for (auto _ : state)
    benchmark::DoNotOptimize(aws::sign_headers("POST", "https://secretsmanager.us-east-1.amazonaws.com/", headers, body, c, p));
}
BENCHMARK(BM_SignJsonPost);

void BM_Presign(benchmark::State& state) {
  auto c = creds();
  aws::SigningParams p{.service = "s3", .region = "us-east-1"};
  for (auto _ : state)
    benchmark::DoNotOptimize(aws::presign_url("GET", "https://bucket.s3.us-east-1.amazonaws.com/incoming/file.txt",
                                              std::chrono::seconds(3600), c, p));
}
BENCHMARK(BM_Presign);

}  // namespace
