// Sealing and opening tunnel frames at the sizes a relay produces: small interactive writes
// and full 32 KiB reads. The sealer and opener keep one keyed context per direction, as the
// relays do; the free functions build theirs per frame.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

#include "lib/pqc/frame.h"

namespace {

namespace pqc = farrowlink::pqc;

std::array<std::uint8_t, 32> Key() {
  std::array<std::uint8_t, 32> key{};
  RAND_bytes(key.data(), static_cast<int>(key.size()));
  return key;
}

void BM_FrameSeal(benchmark::State& state) {
  const auto key = Key();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(size, 0x42), frame(size + pqc::kFrameOverhead);
  auto sealer = pqc::FrameSealer::Create(key);
  for (auto _ : state) {
    auto n = sealer->Seal(payload, frame);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FrameSeal)->Arg(1024)->Arg(32768);

void BM_FrameOpen(benchmark::State& state) {
  const auto key = Key();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(size, 0x42), frame(size + pqc::kFrameOverhead), opened(size);
  auto sealer = pqc::FrameSealer::Create(key);
  auto opener = pqc::FrameOpener::Create(key);
  (void)sealer->Seal(payload, frame);
  for (auto _ : state) {
    auto n = opener->Open(frame, opened);
    if (!n) return state.SkipWithError("frame did not open");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FrameOpen)->Arg(1024)->Arg(32768);

// One frame's whole trip: sealed at one end, opened at the other.
void BM_FrameSealThenOpen(benchmark::State& state) {
  const auto key = Key();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(size, 0x42), frame(size + pqc::kFrameOverhead), opened(size);
  auto sealer = pqc::FrameSealer::Create(key);
  auto opener = pqc::FrameOpener::Create(key);
  for (auto _ : state) {
    (void)sealer->Seal(payload, frame);
    auto n = opener->Open(frame, opened);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FrameSealThenOpen)->Arg(1024)->Arg(32768);

// The self-contained functions: a new context and newly allocated output per frame.
void BM_FrameEncryptDecrypt(benchmark::State& state) {
  const auto key = Key();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(size, 0x42), frame(size + pqc::kFrameOverhead);
  for (auto _ : state) {
    auto sealed = pqc::Encrypt(key, payload);
    std::copy(sealed->nonce.begin(), sealed->nonce.end(), frame.begin());
    std::copy(sealed->ciphertext.begin(), sealed->ciphertext.end(), frame.begin() + pqc::kNonceSize);
    auto opened = pqc::Decrypt(key, frame);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FrameEncryptDecrypt)->Arg(1024)->Arg(32768);

}  // namespace
