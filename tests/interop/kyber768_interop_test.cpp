// Live Kyber768 exchanges in both directions with two independent implementations, driven
// through kyber_peer.mjs: npm crystals-kyber (JavaScript) and pqc-kyber (Rust as WebAssembly).
#include "lib/pqc/kyber768.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "lib/base/error.h"
#include "support/process.h"

namespace farrowlink::pqc::kyber768 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using farrowlink::testing::ChildProcess;
using farrowlink::testing::FromHex;
using farrowlink::testing::ToHex;

// Applies to each ReadLine on its own, so every request gets up to 30 seconds, and a peer that
// stays silent turns into a failed Result instead of a hung run.
constexpr auto kReplyDeadline = std::chrono::seconds(30);

// Each test gets its own peer process. Ask writes one line and reads one line back before it
// returns, so requests and answers pair up by order alone; a second request sent before the first
// answer is read would break that pairing. The test parameter is the library name placed in every
// request.
class Kyber768Interop : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so no test reaches Ask
    // with a null peer_.
    ASSERT_STRNE(FARROWLINK_NODE, "") << "node was not found when the build was configured";
    ASSERT_TRUE(std::filesystem::exists(FARROWLINK_INTEROP_DIR "/node_modules/pqc-kyber") &&
                std::filesystem::exists(FARROWLINK_INTEROP_DIR "/node_modules/crystals-kyber"))
        << "the node test peers are not installed in " FARROWLINK_INTEROP_DIR "/node_modules; run scripts/setup "
        << "(npm ci in tests/interop)";
    // The child starts in the interop directory, which is what lets the relative script name
    // kyber_peer.mjs resolve. Node needs the first flag to import a WebAssembly module directly.
    peer_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{FARROWLINK_NODE, "--experimental-wasm-modules", "--no-warnings", "kyber_peer.mjs"},
        std::map<std::string, std::optional<std::string>>{}, FARROWLINK_INTEROP_DIR, /*pipe_stdin=*/true);
  }

  // Sends one request naming this test's library; the hex fields of an "ok" answer, decoded.
  Result<std::vector<Bytes>> Ask(const std::string& command, const std::vector<std::string>& hex_args = {}) {
    // A request is one line of words parted by spaces, for example "decaps crystals <ciphertext
    // hex> <secret key hex>"; the newline added on sending ends it.
    std::string request = command + " " + GetParam();
    for (const auto& arg : hex_args) request += " " + arg;
    if (!peer_->WriteStdin(request + "\n")) return Fail("peer did not take the request: " + peer_->Stderr());
    const auto reply = peer_->ReadLine(kReplyDeadline);
    if (!reply) return Fail("no answer from the peer: " + peer_->Stderr());
    std::istringstream words(*reply);
    std::string status, word;
    words >> status;
    // An empty line leaves status empty and so fails here as well. The whole reply goes into the
    // error text to keep the peer's own explanation.
    if (status != "ok") return Fail("peer answered: " + *reply);
    std::vector<Bytes> fields;
    // A bare "ok" gives an empty vector, not an error, which is why callers check the number of
    // fields before indexing.
    while (words >> word) {
      auto bytes = FromHex(word);
      if (!bytes) return Fail("peer answered bad hex: " + *reply);
      fields.push_back(std::move(*bytes));
    }
    return fields;
  }

  std::unique_ptr<ChildProcess> peer_;
};

SecretKey ToSecretKey(const Bytes& bytes) {
  SecretKey key;
  // The smaller of the two sizes bounds the copy, so a long input cannot run past the key. The
  // caller has already asserted the exact length.
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.data());
  return key;
}

// Ranges of different lengths compare unequal, so a truncated secret fails the check and nothing
// is read past its end.
bool Same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }

TEST_P(Kyber768Interop, TheirKeyPairOurEncapsulation) {
  for (int round = 0; round < 3; ++round) {
    auto keys = Ask("keygen");
    ASSERT_TRUE(keys.has_value()) << keys.error().text();
    ASSERT_EQ(keys->size(), 2u);
    const Bytes& public_key = (*keys)[0];
    const Bytes& secret_key = (*keys)[1];
    // Lengths are settled before the bytes are used: ToSecretKey would quietly cut or underfill a
    // key of another size.
    ASSERT_EQ(public_key.size(), kPublicKeyBytes);
    ASSERT_EQ(secret_key.size(), kSecretKeyBytes);

    auto sent = Encapsulate(public_key);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    auto theirs = Ask("decaps", {ToHex(sent->ciphertext), ToHex(secret_key)});
    ASSERT_TRUE(theirs.has_value()) << theirs.error().text();
    ASSERT_EQ(theirs->size(), 1u);
    EXPECT_TRUE(Same((*theirs)[0], sent->shared_secret.span()));

    // Their secret key is laid out as ours: our decapsulation accepts it too.
    auto ours = Decapsulate(sent->ciphertext, ToSecretKey(secret_key));
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    EXPECT_TRUE(Same(ours->span(), sent->shared_secret.span()));
  }
}

// The opposite direction: the peer sees only our public key and answers with the ciphertext first
// and its shared secret second, and our secret key must recover that same secret.
TEST_P(Kyber768Interop, OurKeyPairTheirEncapsulation) {
  for (int round = 0; round < 3; ++round) {
    auto pair = GenerateKeyPair();
    ASSERT_TRUE(pair.has_value()) << pair.error().text();
    auto theirs = Ask("encaps", {ToHex(pair->public_key)});
    ASSERT_TRUE(theirs.has_value()) << theirs.error().text();
    ASSERT_EQ(theirs->size(), 2u);
    const Bytes& ciphertext = (*theirs)[0];
    ASSERT_EQ(ciphertext.size(), kCiphertextBytes);

    auto ours = Decapsulate(ciphertext, pair->secret_key);
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    EXPECT_TRUE(Same(ours->span(), (*theirs)[1]));
  }
}

// The rejection key SHAKE-256(z || SHA3-256(c)) is not covered by the known-answer file:
// both sides must derive the same one from an altered ciphertext.
TEST_P(Kyber768Interop, AlteredCiphertextIsRejectedToTheSameKey) {
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair.has_value()) << pair.error().text();
  auto theirs = Ask("encaps", {ToHex(pair->public_key)});
  ASSERT_TRUE(theirs.has_value()) << theirs.error().text();
  ASSERT_EQ(theirs->size(), 2u);
  const Bytes honest_secret = (*theirs)[1];

  // One byte in the compressed vector u, one in the compressed polynomial v.
  for (std::size_t position : {std::size_t{17}, kCiphertextBytes - 5}) {
    Bytes altered = (*theirs)[0];
    // XOR with a nonzero mask is sure to change the byte, here by exactly one bit. A Kyber768
    // ciphertext is 960 bytes of u followed by 128 of v, so index 17 lies in u and index 1088 - 5
    // = 1083 lies in v.
    altered[position] ^= 0x10;
    auto ours = Decapsulate(altered, pair->secret_key);
    // Kyber rejects implicitly: an altered ciphertext still yields a key, not an error, so success
    // is expected here.
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    auto rejected = Ask("decaps", {ToHex(altered), ToHex(pair->secret_key.span())});
    ASSERT_TRUE(rejected.has_value()) << rejected.error().text();
    ASSERT_EQ(rejected->size(), 1u);
    EXPECT_TRUE(Same(ours->span(), (*rejected)[0])) << position;
    // Agreement alone would not show a rejection, since two sides that both overlooked the change
    // would agree on the honest secret.
    EXPECT_FALSE(Same(ours->span(), honest_secret)) << position;
  }
}

// Runs every TEST_P above once per library. The lambda makes the library name the suffix of the
// test name, in place of an index.
INSTANTIATE_TEST_SUITE_P(Libraries, Kyber768Interop, ::testing::Values("crystals", "pqc"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace farrowlink::pqc::kyber768
