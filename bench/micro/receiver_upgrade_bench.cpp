// What one tunnel upgrade costs the receiver before its first byte: the token check (in full,
// and answered from the claims remembered for a token seen before) and the Kyber768 key pair
// (made on the spot, or taken from the pairs made ahead).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "lib/util/base64url.h"
#include "receiver/auth/jwks.h"
#include "receiver/auth/jwt.h"
#include "receiver/auth/keys.h"
#include "receiver/listener/key_pairs.h"

namespace {

namespace auth = farrowlink::receiver::auth;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// An RS256 token as an identity provider signs it, and the public key that checks it.
struct SignedToken {
  std::string token;
  auth::KeySet keys;
};

SignedToken MakeToken() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  const std::int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count() + 86400;
  const std::string input = farrowlink::util::Base64UrlEncode(R"({"alg":"RS256","typ":"JWT","kid":"bench"})") + "." +
                            farrowlink::util::Base64UrlEncode(R"({"sub":"bench-user","exp":)" + std::to_string(exp) +
                                                              R"(,"realm_access":{"roles":["bench"]}})");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
  EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string signature(size, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  signature.resize(size);

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  char* pem = nullptr;
  const long pem_size = BIO_get_mem_data(bio.get(), &pem);
  auto keys = auth::ParsePemKeys(std::string_view(pem, static_cast<std::size_t>(pem_size)));
  return {input + "." + farrowlink::util::Base64UrlEncode(signature), keys ? *keys : auth::KeySet()};
}

void BM_UpgradeTokenCheckFull(benchmark::State& state) {
  const SignedToken signed_token = MakeToken();
  for (auto _ : state) {
    auto verified = auth::VerifyToken(signed_token.token, signed_token.keys, {}, std::chrono::system_clock::now());
    if (!verified) return state.SkipWithError(verified.error().text().c_str());
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_UpgradeTokenCheckFull);

void BM_UpgradeTokenCheckRemembered(benchmark::State& state) {
  const SignedToken signed_token = MakeToken();
  auth::SigningKeys keys;
  keys.Set(signed_token.keys, {});
  for (auto _ : state) {
    auto verified = keys.Verify(signed_token.token, std::chrono::system_clock::now());
    if (!verified) return state.SkipWithError(verified.error().text().c_str());
    benchmark::DoNotOptimize(verified);
  }
  state.counters["full_checks"] = static_cast<double>(keys.FullChecks());
}
BENCHMARK(BM_UpgradeTokenCheckRemembered);

// A take that finds a pair ready: the pool is given time to refill between takes (not
// timed), as it has between the upgrades of a client that is not flooding the receiver.
void BM_UpgradeKeyPairTakenReady(benchmark::State& state) {
  farrowlink::receiver::listener::KeyPairPool pool(/*depth=*/4);
  std::vector<double> takes;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    auto pair = pool.Take();
    const auto took = std::chrono::steady_clock::now() - start;
    if (!pair) return state.SkipWithError(pair.error().text().c_str());
    benchmark::DoNotOptimize(pair);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    takes.push_back(std::chrono::duration<double, std::nano>(took).count());
  }
  // The mean suffers from the odd descheduled take on a shared machine; the median is the take.
  std::sort(takes.begin(), takes.end());
  if (!takes.empty()) state.counters["median_ns"] = takes[takes.size() / 2];
}
BENCHMARK(BM_UpgradeKeyPairTakenReady)->UseManualTime()->Iterations(2000);

}  // namespace
