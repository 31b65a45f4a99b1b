// BM_LineSignature: the LINE webhook's signature check (HMAC-SHA256 of a
// 1 KiB body with the channel secret, standard Base64, the constant-time
// comparison) on one core, against @line/bot-sdk's validateSignature of the
// same body in Node (peers/line_signature.mjs) measured in the same run
// (yardstick at least 3 ×). Counters: ops_per_sec, node_ops_per_sec,
// ratio_vs_node; the Node figures are left out when node or the peers are
// missing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <boost/json/serialize.hpp>

#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "bench/child_process.hpp"
#include "gateway/src/adapters/line/webhook.hpp"

namespace {

constexpr const char* kLineBenchSecret = "bench-line-channel-secret";

std::string line_body_1k() {
  std::string body =
      R"({"destination":"Ubot","events":[{"type":"message","replyToken":"rt","source":{"type":"user","userId":"U1"},)"
      R"("message":{"id":"m1","type":"text","text":")";
  body += std::string(1024 - body.size() - 6, 'x');
  body += R"("}}]})";
  return body;
}

void BM_LineSignature(benchmark::State& state) {
  const std::string body = line_body_1k();
  const std::string signature =
      velmar::base::crypto::base64_encode(velmar::base::crypto::hmac_sha256(kLineBenchSecret, body));
  std::int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const bool ok = velmar::gateway::adapters::line::signature_matches(kLineBenchSecret, body, signature);
    benchmark::DoNotOptimize(ok);
    ++n;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double ours = n / secs;
  state.counters["ops_per_sec"] = ours;
  const boost::json::object req{{"body_b64", velmar::base::crypto::base64_encode(body)},
                                {"secret", kLineBenchSecret},
                                {"signature", signature},
                                {"seconds", 2}};
  const std::string cmd = "VELMAR_PEERS='" + std::string(VELMAR_BENCH_SOURCE_DIR) + "/test/peers' node '" +
                          std::string(VELMAR_BENCH_SOURCE_DIR) + "/bench/peers/line_signature.mjs' '" +
                          boost::json::serialize(req) + "' 2>/dev/null";
  velmar::bench::ChildProcess node(cmd);
  const auto answer = node.last_json();
  if (!answer.is_object()) return;
  if (!answer.at("ok").as_bool()) {
    state.SkipWithError("the SDK refused the benchmark's signature");
    return;
  }
  const double theirs = answer.at("ops_per_sec").to_number<double>();
  state.counters["node_ops_per_sec"] = theirs;
  state.counters["ratio_vs_node"] = ours / theirs;
}
BENCHMARK(BM_LineSignature)->MinTime(2.0)->UseRealTime();

}  // namespace
