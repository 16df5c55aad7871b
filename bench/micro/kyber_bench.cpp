// Kyber768 costs as the tunnel key exchange pays them: random seeds from the system source
// included. A whole exchange is one key pair, one encapsulation and one decapsulation.
#include <benchmark/benchmark.h>

#include "lib/pqc/kyber768.h"

namespace {

namespace kyber = farrowlink::pqc::kyber768;

// The key pair is made inside the timed loop, so each iteration pays for a fresh one;
// DoNotOptimize keeps the compiler from dropping a result that nothing else reads.
void BM_KyberKeyGen(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = kyber::GenerateKeyPair();
    if (!pair) return state.SkipWithError(pair.error().text().c_str());
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_KyberKeyGen);

void BM_KyberEncapsulate(benchmark::State& state) {
  // Made before the loop, where the timer is not yet running, so key generation stays out of the
  // figure; each iteration encapsulates to this same public key.
  const auto pair = kyber::GenerateKeyPair();
  if (!pair) return state.SkipWithError(pair.error().text().c_str());
  for (auto _ : state) {
    auto sent = kyber::Encapsulate(pair->public_key);
    if (!sent) return state.SkipWithError(sent.error().text().c_str());
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_KyberEncapsulate);

void BM_KyberDecapsulate(benchmark::State& state) {
  const auto pair = kyber::GenerateKeyPair();
  if (!pair) return state.SkipWithError(pair.error().text().c_str());
  // One ciphertext, made untimed for this pair's public key, serves each iteration; it has to be
  // opened with the secret key of that same pair.
  const auto sent = kyber::Encapsulate(pair->public_key);
  if (!sent) return state.SkipWithError(sent.error().text().c_str());
  for (auto _ : state) {
    auto received = kyber::Decapsulate(sent->ciphertext, pair->secret_key);
    if (!received) return state.SkipWithError(received.error().text().c_str());
    benchmark::DoNotOptimize(received);
  }
}
BENCHMARK(BM_KyberDecapsulate);

// All three steps run inside the loop on a new pair each time, so the time per iteration should
// come near the sum of the three benchmarks above.
void BM_KyberExchange(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = kyber::GenerateKeyPair();
    if (!pair) return state.SkipWithError(pair.error().text().c_str());
    auto sent = kyber::Encapsulate(pair->public_key);
    if (!sent) return state.SkipWithError(sent.error().text().c_str());
    auto received = kyber::Decapsulate(sent->ciphertext, pair->secret_key);
    if (!received) return state.SkipWithError(received.error().text().c_str());
    benchmark::DoNotOptimize(received);
  }
}
BENCHMARK(BM_KyberExchange);

}  // namespace
