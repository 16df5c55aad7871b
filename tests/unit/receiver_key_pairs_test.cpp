// Key pairs made ahead: every pair handed out is fresh, whole and handed out once.
#include "receiver/listener/key_pairs.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace farrowlink::receiver::listener {
namespace {

namespace kyber = pqc::kyber768;

TEST(KyberKeyPairPool, PairsAreDistinctWorkingAndNeverHandedOutTwice) {
  KeyPairPool pool(/*depth=*/4);
  // Two threads take far more than the pool holds, so pairs come both from the refill and from
  // takes that find it empty; no public key may ever be seen twice.
  constexpr int kPerThread = 24;
  std::vector<kyber::KeyPair> taken[2];
  std::vector<std::thread> takers;
  for (auto& into : taken)
    takers.emplace_back([&pool, &into] {
      for (int i = 0; i < kPerThread; ++i) {
        auto pair = pool.Take();
        ASSERT_TRUE(pair) << pair.error().text();
        into.push_back(std::move(*pair));
      }
    });
  for (auto& taker : takers) taker.join();

  std::set<kyber::PublicKey> public_keys;
  for (const auto& pairs : taken)
    for (const auto& pair : pairs) {
      EXPECT_TRUE(public_keys.insert(pair.public_key).second) << "a public key was handed out twice";
      // Each secret key belongs to its public key: both ends agree on the secret.
      auto sent = kyber::Encapsulate(pair.public_key);
      ASSERT_TRUE(sent);
      auto received = kyber::Decapsulate(sent->ciphertext, pair.secret_key);
      ASSERT_TRUE(received);
      EXPECT_TRUE(std::equal(received->span().begin(), received->span().end(), sent->shared_secret.span().begin()));
    }
  EXPECT_EQ(public_keys.size(), 2u * kPerThread);
}

}  // namespace
}  // namespace farrowlink::receiver::listener
