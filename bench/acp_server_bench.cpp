// The "/acp" frame path in process and the credential store's lookup.
//
// BM_AcpFramePath: parse a 150-byte request, classify it and write its
// -32601 answer, against BM_AcpFrameCeiling, Boost.JSON's parse + serialise
// of the same frame. BM_AcpAuthenticate: a binding key among N bindings
// (the last one's, and an unknown key); no disk write.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "base/crypto/hash.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/records.hpp"
#include "gateway/src/adapters/runtime_credentials/store.hpp"

namespace {

namespace acp = velmar::gateway::adapters::acp_server;
namespace rc = velmar::gateway::adapters::runtime_credentials;

const std::string kFrame =
    R"({"jsonrpc":"2.0","id":4711,"method":"_velmar/unknown/method","params":{"sessionId":"sess_123e4567-e89b-12d3-a456-426614174000","x":[1,2,3]}})";

void BM_AcpFramePath(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = acp::parse_frame(kFrame);
    auto& frame = std::get<acp::ParsedFrame>(parsed);
    benchmark::DoNotOptimize(acp::oversized_for_its_kind(kFrame.size(), frame.value));
    const auto request = acp::read_json_rpc_request(frame.value);
    auto answer = acp::JsonRpcResponse::error(acp::request_id_of(frame), -32601, "Method not found: " + request.method);
    benchmark::DoNotOptimize(answer.to_text());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcpFramePath);

void BM_AcpFrameCeiling(benchmark::State& state) {
  for (auto _ : state) {
    auto v = boost::json::parse(kFrame);
    benchmark::DoNotOptimize(boost::json::serialize(v));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcpFrameCeiling);

void BM_AcpAuthenticate(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool known = state.range(1) != 0;
  std::vector<rc::Binding> bindings;
  std::string last_key;
  for (std::size_t i = 0; i < n; ++i) {
    rc::Binding b;
    b.id = std::to_string(i);
    b.label = "b";
    b.state = rc::BindingState::Active;
    b.created_at = std::chrono::system_clock::now();
    last_key = "vrt_key_" + std::to_string(i);
    b.transport_key_sha256 = velmar::base::crypto::sha256_hex(velmar::base::crypto::ByteView(last_key.data(), last_key.size()));
    b.control_key_sha256 = b.transport_key_sha256 + "c";
    bindings.push_back(std::move(b));
  }
  auto store = rc::CredentialStore::with_bindings(std::nullopt, std::nullopt, std::nullopt, std::move(bindings),
                                                  rc::SessionOwners(), rc::StoreOptions{});
  const std::string key = known ? last_key : std::string("vrt_unknown");
  for (auto _ : state) benchmark::DoNotOptimize(store->authenticate(key));
}
BENCHMARK(BM_AcpAuthenticate)->Args({100, 0})->Args({100, 1})->Args({10000, 0})->Args({10000, 1});

}  // namespace
