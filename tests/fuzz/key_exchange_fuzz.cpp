// The receiver's side of the key exchange: the answer it reads is meant to be a Kyber768
// ciphertext for the public key it sent. Any other length is refused; any ciphertext of the
// right length yields a key (implicit rejection), never an error or a crash.
//
// Inputs of other lengths also drive a round trip: the first 32 bytes (zero-padded) seed an
// encapsulation to the receiver's key, the rest name ciphertext bytes to alter; the receiver
// must agree on the key exactly when the ciphertext arrived unaltered.
#include <algorithm>
#include <array>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "lib/pqc/kyber768.h"

namespace {

using namespace farrowlink::pqc;

const kyber768::KeyPair& ReceiverKeys() {
  static const kyber768::KeyPair* keys = [] {
    std::array<std::uint8_t, kyber768::kKeyPairSeedBytes> seed{};
    seed.fill(0x42);
    auto made = kyber768::GenerateKeyPair(seed);
    if (!made) farrowlink::fuzz::Broken("a key pair is made");
    return new kyber768::KeyPair(std::move(*made));
  }();
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kyber768::KeyPair& keys = ReceiverKeys();
  const auto answer = kyber768::Decapsulate({data, size}, keys.secret_key);
  if (answer.has_value() != (size == kyber768::kCiphertextBytes)) farrowlink::fuzz::Broken("only the ciphertext size opens");
  if (size == kyber768::kCiphertextBytes) return 0;

  std::array<std::uint8_t, kyber768::kEncapsulationSeedBytes> seed{};
  std::memcpy(seed.data(), data, std::min(size, seed.size()));
  auto sent = kyber768::Encapsulate(keys.public_key, seed);
  if (!sent) farrowlink::fuzz::Broken("encapsulation to a valid key works");
  kyber768::Ciphertext received = sent->ciphertext;
  for (std::size_t i = seed.size(); i + 1 < size; i += 2) {
    const std::size_t at = (std::size_t{data[i]} << 8 | data[i + 1]) % received.size();
    received[at] ^= static_cast<std::uint8_t>(1u << (data[i] & 7));
  }
  const auto agreed = kyber768::Decapsulate(received, keys.secret_key);
  if (!agreed) farrowlink::fuzz::Broken("a ciphertext of the right size opens");
  const bool same = std::equal(agreed->span().begin(), agreed->span().end(), sent->shared_secret.span().begin());
  if (same != (received == sent->ciphertext)) farrowlink::fuzz::Broken("the keys agree exactly when nothing was altered");
  return 0;
}
