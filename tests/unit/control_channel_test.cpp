// Sealing of the control channel, and the cipher primitives under it.
#include "client/control/channel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "client/control/machine_id.h"
#include "lib/crypto/aead.h"

namespace farrowlink::client::control {
namespace {

// Takes two digits at a time, high digit first, so "0b" becomes the byte 11. The text must be
// plain hex digits in pairs: a last odd digit is dropped, because the loop needs i + 1 to be
// inside the text.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::strtol(std::string(hex.substr(i, 2)).c_str(), nullptr, 16));
  return bytes;
}

// Writes the high four bits first, so 0xb3 becomes "b3". The digits are lower case, and the
// expected strings compared with the result must be lower case too.
std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xf];
  }
  return hex;
}

// Seals as a given machine and restores the process's identifier afterwards.
class Sealing : public ::testing::Test {
 protected:
  // The identifier belongs to the whole process, so it is read before the test body changes it.
  // GoogleTest runs TearDown even after a failed ASSERT in the body, so a failing test does not
  // leave its identifier to the next one.
  void SetUp() override { saved_ = MachineIdentifier(); }
  void TearDown() override { SetMachineIdentifierForTesting(saved_); }

 private:
  std::string saved_;
};

// A round trip through Encrypt and Decrypt would still pass if both made the same mistake in
// deriving the key or ordering the parts. A message sealed elsewhere pins both down.
TEST_F(Sealing, OpensWhatAnIndependentImplementationSealed) {
  // Sealed by Node's crypto module (HKDF-SHA256 with the salt "farrowlink" and no info, then
  // AES-256-GCM), laid out nonce | tag | ciphertext, under this identifier and a fixed nonce.
  SetMachineIdentifierForTesting("4c4c4544-0042-3510-8052-b4c04f4e4d32");
  // 86 bytes in all: 12 of nonce (00 to 0b), 16 of tag, then 58 of ciphertext, the same length as
  // the request expected below.
  const std::string sealed = FromHex(
      "000102030405060708090a0ba98528f331d8a256a59215fc1344f4b1db26584fcc7d5b4fff3871a90b6c0cfd13f265c991634ad41c94"
      "81153695e10670deb0b93ca837f73e34d32f62928eeb10b2ff187dbff3006d3b");
  auto opened = Decrypt(sealed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

// The sizes cover an empty message, a short one and one of 70,000 bytes. An empty plaintext still
// seals to kSealOverhead bytes, so an empty message can be told from no message.
TEST_F(Sealing, EverySealIsFreshAndOpensBackExactly) {
  for (const std::string& plaintext : {std::string(), std::string("hello"), std::string(70'000, 'x')}) {
    auto first = Encrypt(plaintext);
    auto second = Encrypt(plaintext);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), plaintext.size() + kSealOverhead);
    // The first 12 bytes are the nonce. They are compared on their own because GCM loses its
    // protection when a nonce is used twice under one key, and both seals here use the same key.
    EXPECT_NE(first->substr(0, 12), second->substr(0, 12)) << "nonces repeat";
    EXPECT_NE(*first, *second);
    for (const std::string& sealed : {*first, *second}) {
      auto opened = Decrypt(sealed);
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(*opened, plaintext);
    }
  }
}

TEST_F(Sealing, AnyChangedByteOrMissingByteFailsToOpen) {
  auto sealed = Encrypt("GET /profiles HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(sealed);
  // Nonce, tag and ciphertext alike.
  for (std::size_t at = 0; at < sealed->size(); ++at) {
    std::string damaged = *sealed;
    // Flipping the lowest bit always changes the byte, so no round of the loop hands Decrypt the
    // undamaged message.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    auto opened = Decrypt(damaged);
    ASSERT_FALSE(opened) << "byte " << at;
    // The error text is the same wherever the damage lies, so a caller cannot learn from it which
    // part was wrong.
    EXPECT_EQ(opened.error().text(), crypto::kAuthenticationFailed);
  }
  // The tag comes before the ciphertext, so cutting or adding at the end changes the ciphertext
  // and leaves nonce and tag whole. The tag check has to notice the changed length.
  EXPECT_FALSE(Decrypt(sealed->substr(0, sealed->size() - 1))) << "truncated";
  EXPECT_FALSE(Decrypt(*sealed + "x")) << "extended";
  // Shorter than nonce and tag: refused before anything is read.
  for (std::size_t size = 0; size < kSealOverhead; ++size) EXPECT_FALSE(Decrypt(sealed->substr(0, size))) << size;
}

// The key follows the identifier in force at each call, so a seal made under one identifier is
// tried under others without sealing again.
TEST_F(Sealing, AnotherMachinesSealDoesNotOpen) {
  SetMachineIdentifierForTesting("machine-a");
  auto sealed = Encrypt("hello");
  ASSERT_TRUE(sealed);
  SetMachineIdentifierForTesting("machine-b");
  EXPECT_FALSE(Decrypt(*sealed));
  SetMachineIdentifierForTesting("");
  EXPECT_FALSE(Decrypt(*sealed)) << "the empty identifier is a key of its own";
  SetMachineIdentifierForTesting("machine-a");
  // Opening the same bytes under the first identifier shows that the refusals above came from the
  // key and not from a bad seal. It also shows that the key is not fixed at first use.
  EXPECT_TRUE(Decrypt(*sealed));
}

// Whitespace goes from both ends, but a space inside stays, as in "a b". Line ends inside vanish
// without a space in their place, so "a\r\nb" gives "ab". Letter case is kept. Input with nothing
// but whitespace gives an empty identifier, not an error.
TEST(MachineIdentifier, CleaningTrimsThenRemovesQuotesLineEndsAndLabel) {
  struct Case {
    const char* raw;
    const char* clean;
  } cases[] = {
      {"\"4C4C4544-0042-3510-8052-B4C04F4E4D32\"\n", "4C4C4544-0042-3510-8052-B4C04F4E4D32"},
      {"  0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
      {"UUID=\"a b\"\r\n", "a b"},
      {"a\r\nb", "ab"},
      {" \n\t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanMachineIdentifier(c.raw), c.clean) << c.raw;
}

// An empty id gets no default name: nothing stands between the underscore and ".sock". The vector
// comparison at the end also checks the order of the two paths.
TEST(MachineIdentifier, SocketPathCarriesTheIdAsGiven) {
  EXPECT_EQ(SocketPath("default"), "/tmp/farrowlink_default.sock");
  EXPECT_EQ(SocketPath("work"), "/tmp/farrowlink_work.sock");
  EXPECT_EQ(SocketPath(""), "/tmp/farrowlink_.sock");
  EXPECT_EQ(RunSocketPath("work"), "/run/farrowlink/farrowlink_work.sock");
  // The runtime directory, which only its owner can write to, before the shared /tmp.
  EXPECT_EQ(SocketPaths("work"),
            (std::vector<std::string>{"/run/farrowlink/farrowlink_work.sock", "/tmp/farrowlink_work.sock"}));
}

// The output length does not enter the HKDF computation, so a 32-byte result must equal the start
// of the longer published output.
TEST(Crypto, HkdfMatchesTheRfcVectors) {
  // RFC 5869, test cases 1 and 3 (no salt, no info), first 32 bytes of output.
  const std::string ikm = FromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // The arguments are input key, salt and info, in that order; swapping the last two would give
  // another key. The temporaries from FromHex live until the call returns, so the views of them
  // stay valid for the call.
  auto one = crypto::HkdfSha256(crypto::AsBytes(ikm), crypto::AsBytes(FromHex("000102030405060708090a0b0c")),
                                crypto::AsBytes(FromHex("f0f1f2f3f4f5f6f7f8f9")));
  ASSERT_TRUE(one);
  EXPECT_EQ(Hex(*one), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  auto three = crypto::HkdfSha256(crypto::AsBytes(ikm), {}, {});
  ASSERT_TRUE(three);
  EXPECT_EQ(Hex(*three), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  // An empty input (a machine without an identifier) still derives a key; from Node's hkdfSync.
  auto empty = crypto::HkdfSha256({}, crypto::AsBytes("farrowlink"), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(Hex(*empty), "41b3d9c9a6cbe405035d02eee383e7ca9e83cac2050cc87bd745c009651768ee");
}

// Sealing, two good opens and one failed open all run on one context, so state left over from one
// operation would show up in the next.
TEST(Crypto, OneKeyedContextSealsAndOpensAndWipesAFailedOpen) {
  crypto::Key key{};
  key.fill(7);
  auto cipher = crypto::Aes256Gcm::Create(key);
  ASSERT_TRUE(cipher);
  const std::array<std::uint8_t, 12> nonce{1, 2, 3};
  const std::string plaintext = "the quick brown fox";
  // GCM ciphertext is as long as the plaintext, and the tag goes to a buffer of its own. The
  // caller sizes both before the call.
  std::string ciphertext(plaintext.size(), '\0');
  std::array<std::uint8_t, 16> tag{};
  // Gives a writable byte view of the string's own storage. The string must not be resized while
  // the view is in use.
  auto bytes = [](std::string& s) { return std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()); };
  ASSERT_TRUE(cipher->Seal(nonce, crypto::AsBytes(plaintext), bytes(ciphertext), tag));

  // The same context turns round to open, any number of times.
  for (int round = 0; round < 2; ++round) {
    std::string opened(ciphertext.size(), '\0');
    ASSERT_TRUE(cipher->Open(nonce, crypto::AsBytes(ciphertext), tag, bytes(opened)));
    EXPECT_EQ(opened, plaintext);
  }
  // With just the tag altered, key, nonce and ciphertext still decrypt to the true plaintext. The
  // tag check alone must make Open fail, and the output must then hold zeros.
  tag[0] ^= 1;
  std::string opened(ciphertext.size(), '\0');
  EXPECT_FALSE(cipher->Open(nonce, crypto::AsBytes(ciphertext), tag, bytes(opened)));
  EXPECT_EQ(opened, std::string(plaintext.size(), '\0')) << "decrypted bytes of a forged message remain";
}

}  // namespace
}  // namespace farrowlink::client::control
