// Kyber768 behaviour that needs no outside peer. Byte compatibility with other
// implementations is shown by the known-answer and live interop tests.
#include "lib/pqc/kyber768.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace farrowlink::pqc::kyber768 {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> Pattern(std::uint8_t start) {
  std::array<std::uint8_t, N> bytes;
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(start + 7 * i);
  return bytes;
}

bool Same(const SharedSecret& a, const SharedSecret& b) { return std::ranges::equal(a.span(), b.span()); }

TEST(Kyber768, RandomKeysAgreeOnTheSharedSecret) {
  for (int round = 0; round < 8; ++round) {
    auto pair = GenerateKeyPair();
    ASSERT_TRUE(pair.has_value()) << pair.error().text();
    auto sent = Encapsulate(pair->public_key);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    auto received = Decapsulate(sent->ciphertext, pair->secret_key);
    ASSERT_TRUE(received.has_value()) << received.error().text();
    EXPECT_TRUE(Same(sent->shared_secret, *received));
  }
  // Fresh randomness each time: two exchanges to the same key give different secrets.
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair.has_value());
  auto first = Encapsulate(pair->public_key);
  auto second = Encapsulate(pair->public_key);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->ciphertext, second->ciphertext);
  EXPECT_FALSE(Same(first->shared_secret, second->shared_secret));
}

TEST(Kyber768, InputsOfTheWrongLengthFailCleanly) {
  auto pair = GenerateKeyPair(Pattern<kKeyPairSeedBytes>(1));
  ASSERT_TRUE(pair.has_value());
  const auto seed = Pattern<kEncapsulationSeedBytes>(2);
  auto sent = Encapsulate(pair->public_key, seed);
  ASSERT_TRUE(sent.has_value());

  for (std::size_t length : {std::size_t{0}, kPublicKeyBytes - 1, kPublicKeyBytes + 1}) {
    std::vector<std::uint8_t> public_key(pair->public_key.begin(), pair->public_key.end());
    public_key.resize(length);
    auto deterministic = Encapsulate(public_key, seed);
    auto random = Encapsulate(public_key);
    ASSERT_FALSE(deterministic.has_value()) << length;
    ASSERT_FALSE(random.has_value()) << length;
    EXPECT_EQ(deterministic.error().text(), "kyber768: public key must be 1184 bytes, got " + std::to_string(length));
  }
  for (std::size_t length : {std::size_t{0}, kCiphertextBytes - 1, kCiphertextBytes + 1}) {
    std::vector<std::uint8_t> ciphertext(sent->ciphertext.begin(), sent->ciphertext.end());
    ciphertext.resize(length);
    auto received = Decapsulate(ciphertext, pair->secret_key);
    ASSERT_FALSE(received.has_value()) << length;
    EXPECT_EQ(received.error().text(), "kyber768: ciphertext must be 1088 bytes, got " + std::to_string(length));
  }
}

// Implicit rejection: any altered ciphertext still yields a key, never an error, and the key
// is unrelated to the honest one but the same on every try.
TEST(Kyber768, AlteredCiphertextYieldsAnUnrelatedKeyWithoutError) {
  auto pair = GenerateKeyPair(Pattern<kKeyPairSeedBytes>(3));
  ASSERT_TRUE(pair.has_value());
  auto sent = Encapsulate(pair->public_key, Pattern<kEncapsulationSeedBytes>(4));
  ASSERT_TRUE(sent.has_value());

  // First and last byte of the compressed vector u, first and last byte of v.
  for (std::size_t position : {std::size_t{0}, std::size_t{959}, std::size_t{960}, kCiphertextBytes - 1}) {
    Ciphertext altered = sent->ciphertext;
    altered[position] ^= 0x01;
    auto received = Decapsulate(altered, pair->secret_key);
    ASSERT_TRUE(received.has_value()) << position;
    EXPECT_FALSE(Same(*received, sent->shared_secret)) << position;
    auto again = Decapsulate(altered, pair->secret_key);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(Same(*received, *again)) << position;
  }
}

TEST(Kyber768, DeterministicFormsReproduceFromTheirSeeds) {
  const auto key_seed = Pattern<kKeyPairSeedBytes>(5);
  auto a = GenerateKeyPair(key_seed);
  auto b = GenerateKeyPair(key_seed);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->public_key, b->public_key);
  EXPECT_TRUE(std::ranges::equal(a->secret_key.span(), b->secret_key.span()));

  // The second half of the key-pair seed is z: it lands at the end of the secret key and
  // touches nothing else.
  auto other_z = key_seed;
  other_z.back() ^= 1;
  auto c = GenerateKeyPair(other_z);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->public_key, a->public_key);
  EXPECT_TRUE(std::ranges::equal(c->secret_key.span().first(kSecretKeyBytes - 32),
                                 a->secret_key.span().first(kSecretKeyBytes - 32)));
  EXPECT_TRUE(std::ranges::equal(c->secret_key.span().last(32), std::span(other_z).last(32)));

  const auto seed = Pattern<kEncapsulationSeedBytes>(6);
  auto x = Encapsulate(a->public_key, seed);
  auto y = Encapsulate(a->public_key, seed);
  ASSERT_TRUE(x.has_value() && y.has_value());
  EXPECT_EQ(x->ciphertext, y->ciphertext);
  EXPECT_TRUE(Same(x->shared_secret, y->shared_secret));
  auto received = Decapsulate(x->ciphertext, a->secret_key);
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(Same(*received, x->shared_secret));
}

}  // namespace
}  // namespace farrowlink::pqc::kyber768
