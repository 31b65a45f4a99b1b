// Crypto on request paths: SHA-256 and HMAC-SHA256 (webhook signatures, SigV4
// signing), Base64 of attachment-sized payloads, AES-GCM of a 4 KiB record,
// and verifying an RS256 signature (webhook and JWT checks).
#include <benchmark/benchmark.h>

#include "base/crypto/cipher.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/signature.hpp"

namespace {
namespace c = velmar::base::crypto;

void BM_Sha256(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(c::sha256(data));
  // Iterations times message length makes the report a throughput, which lets the 64-byte, 4 KiB
  // and 1 MiB runs be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(1 << 20);

// One webhook body signed with a shared secret.
void BM_HmacSha256(benchmark::State& state) {
  const std::string key(32, 'k'), body(static_cast<std::size_t>(state.range(0)), 'b');
  for (auto _ : state) benchmark::DoNotOptimize(c::hmac_sha256(key, body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_HmacSha256)->Arg(256)->Arg(16384);

void BM_Base64RoundTrip(benchmark::State& state) {
  const c::Bytes data(static_cast<std::size_t>(state.range(0)), 0xa5);
  for (auto _ : state) {
    auto text = c::base64_encode(data);
    auto back = c::base64_decode(text);
    benchmark::DoNotOptimize(back);
  }
  // Each iteration encodes and decodes, yet the raw size is counted once: a 4096-byte run reports
  // 4096 bytes per round trip, not the 5464 characters of its Base64 text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64RoundTrip)->Arg(4096)->Arg(1 << 20);

void BM_AesGcmSealOpen(benchmark::State& state) {
  // 32 bytes is an AES-256 key length and 12 bytes the usual GCM nonce length. One fixed pair
  // seals the same data every time, which suits a repeatable measurement; GCM under a real key
  // needs a new nonce for each message.
  const c::Bytes key(32, 1), iv(12, 2), data(4096, 3);
  for (auto _ : state) {
    auto sealed = c::aes_gcm_seal(key, iv, data);
    auto plain = c::aes_gcm_open(key, iv, sealed);
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_AesGcmSealOpen);

void BM_Rs256Verify(benchmark::State& state) {
  // Key generation and signing are slow and vary from run to run, so both happen before the loop
  // and the timing covers verification alone.
  const auto key = c::PrivateKey::generate_rsa(2048);
  const auto pub = key.public_key();
  const std::string msg = "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJleGFtcGxlIiwiZXhwIjoxOTAwMDAwMDAwfQ";
  const auto sig = key.sign(c::SignatureScheme::RsaPkcs1Sha256, msg);
  for (auto _ : state) benchmark::DoNotOptimize(pub.verify(c::SignatureScheme::RsaPkcs1Sha256, msg, sig));
}
BENCHMARK(BM_Rs256Verify);

}  // namespace
