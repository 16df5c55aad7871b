/*
 * Checks the encrypted frame format, AES-256-GCM laid out as a 12-byte nonce, the ciphertext and a
 * 16-byte tag, which adds 28 bytes to a payload. There are two ways to produce and read it: free
 * functions that take the key on each call, and sealer and opener objects that are created with a
 * key and write into the caller's buffer. The tests cross the two, so that a frame from one must
 * open in the other, and check both against a published vector. Failure cases look at the result,
 * at the log lines and at what is left in the output buffer.
 */
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/pqc/frame.h"
#include "support/log_capture.h"

namespace farrowlink::pqc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A new key per test keeps the results from depending on one particular key. OpenSSL takes the
// length as an int, hence the cast.
std::array<std::uint8_t, kKeySize> RandomKey() {
  std::array<std::uint8_t, kKeySize> key{};
  RAND_bytes(key.data(), static_cast<int>(key.size()));
  return key;
}

// The step of 7 is odd, so all 256 byte values appear before the pattern repeats. Byte 0 is 3, and
// byte 37 is 262 cut to 6. Neighbouring bytes differ, so output that is shifted by a position does
// not pass as equal.
Bytes Pattern(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// The frame as the wire carries it: nonce followed by ciphertext and tag.
Bytes FrameOf(const Sealed& sealed) {
  Bytes frame(sealed.nonce.begin(), sealed.nonce.end());
  frame.insert(frame.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  return frame;
}

// The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
Bytes SealWithSealer(FrameKey key, const Bytes& payload) {
  auto sealer = FrameSealer::Create(key);
  EXPECT_TRUE(sealer.has_value());
  // Seal writes into a buffer the caller provides, which needs room for the nonce and tag as well
  // as the payload.
  Bytes frame(payload.size() + kFrameOverhead);
  auto n = sealer->Seal(payload, frame);
  EXPECT_TRUE(n.has_value());
  // Cuts the buffer to the length Seal reported. If sealing failed, the frame comes back empty and
  // not as a run of zeros.
  frame.resize(n.value_or(0));
  return frame;
}

TEST(Frame, SealerFramesAndFreeFunctionFramesAreInterchangeable) {
  const auto key = RandomKey();
  for (std::size_t size : {0u, 1u, 1000u, 32768u}) {
    SCOPED_TRACE(size);
    const Bytes payload = Pattern(size);

    auto sealed = Encrypt(key, payload);
    ASSERT_TRUE(sealed.has_value());
    // The ciphertext field already includes the tag: a payload of 1000 bytes gives 1016 here and a
    // frame of 1028 with the nonce.
    EXPECT_EQ(sealed->ciphertext.size(), size + kTagSize);
    const Bytes free_frame = FrameOf(*sealed);
    const Bytes sealer_frame = SealWithSealer(key, payload);
    ASSERT_EQ(sealer_frame.size(), size + 28);

    auto opened = Decrypt(key, sealer_frame);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(*opened, payload);

    auto opener = FrameOpener::Create(key);
    ASSERT_TRUE(opener.has_value());
    // The output has exactly the payload's size, so the opener must manage without spare room for
    // the tag, and for the empty payload without any room at all.
    Bytes out(size);
    auto n = opener->Open(free_frame, out);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_EQ(*n, size);
    EXPECT_EQ(out, payload);
  }
}

// Reads two digits per byte and drops an odd last digit. Unlike strtol, std::stoi throws when a
// pair does not begin with a number, so a mistyped vector stops the test.
Bytes Hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// McGrew & Viega's GCM test case 15 (AES-256, 96-bit IV, no additional data), laid out as a
// frame: IV | ciphertext | tag.
TEST(Frame, OpensTheStandardGcmTestVector) {
  // The key is 32 bytes, and the frame is 12 of nonce, 64 of ciphertext and 16 of tag, 92 in all.
  // A fixed outside answer catches a mistake that sealing and opening would share.
  const Bytes key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes frame = Hex(
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c");
  auto opened = Decrypt(FrameKey(key.data(), kKeySize), frame);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(*opened, Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                         "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255"));
}

TEST(Frame, EveryFrameGetsAFreshNonce) {
  const auto key = RandomKey();
  const Bytes payload = Pattern(64);
  auto first = Encrypt(key, payload);
  auto second = Encrypt(key, payload);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->nonce, second->nonce);
  // Each call creates its own sealer from the same key. A sealer that counted nonces up from a
  // fixed start would give both frames the same one and fail here.
  const Bytes a = SealWithSealer(key, payload), b = SealWithSealer(key, payload);
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + kNonceSize, b.begin()));
}

TEST(Frame, LogsSizesOfEachStep) {
  // The capture has to exist before the calls whose lines it counts.
  testing::LogCapture capture;
  const auto key = RandomKey();
  auto sealed = Encrypt(key, Pattern(5));
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(Decrypt(key, FrameOf(*sealed)).has_value());
  // With 5 bytes of payload the ciphertext is 5 + 16 = 21 bytes, and the whole frame in the next
  // check is 12 + 21 = 33.
  EXPECT_EQ(capture.CountLines("🛡️ Encrypting - Message Size: 5, Nonce: 12, Ciphertext: 21"), 1u);
  EXPECT_EQ(capture.CountLines("🔓 Decrypting - Encrypted Message: 33 bytes, Nonce: 12 bytes, Ciphertext: 21 bytes"),
            1u);
  EXPECT_EQ(capture.CountLines("✅ Decryption Success - Output Size: 5 bytes"), 1u);
}

TEST(Frame, EmptyPayloadSealsToTwentyEightBytesAndOpensToNothing) {
  const auto key = RandomKey();
  const Bytes frame = SealWithSealer(key, {});
  // 12 bytes of nonce and 16 of tag with nothing between them. An empty payload is still
  // authenticated, and opening it succeeds with no bytes.
  ASSERT_EQ(frame.size(), 28u);
  auto opened = Decrypt(key, frame);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(Frame, FramesTooShortToHoldANonceAndTagFail) {
  const auto key = RandomKey();
  testing::LogCapture capture;
  // At 11 bytes not even the nonce fits, so this fails with a message of its own before the line
  // about decrypting is logged.
  EXPECT_FALSE(Decrypt(key, Pattern(11)).has_value());
  EXPECT_EQ(capture.CountLines("❌ Decryption failed: Encrypted message is smaller than nonce size"), 1u);
  EXPECT_EQ(capture.CountLines("🔓 Decrypting"), 0u);

  auto opener = FrameOpener::Create(key);
  ASSERT_TRUE(opener.has_value());
  // From 12 to 27 bytes the nonce fits but fewer than 16 bytes remain for the tag, so these fail
  // as authentication errors.
  for (std::size_t size = 12; size < 28; ++size) {
    SCOPED_TRACE(size);
    Bytes out(16);
    EXPECT_FALSE(Decrypt(key, Pattern(size)).has_value());
    EXPECT_FALSE(opener->Open(Pattern(size), out).has_value());
  }
  // 16 sizes, each tried once with Decrypt and once with the opener, make 32 lines. Both ways of
  // opening must therefore log the failure, and with the same text.
  EXPECT_EQ(capture.CountLines("❌ Decryption error:  cipher: message authentication failed"), 32u);
}

TEST(Frame, AnyAlteredBitOrWrongKeyFailsAndReleasesNothing) {
  const auto key = RandomKey();
  const Bytes payload = Pattern(100);
  const Bytes frame = SealWithSealer(key, payload);
  auto opener = FrameOpener::Create(key);
  ASSERT_TRUE(opener.has_value());

  // With a payload of 100 bytes the nonce is bytes 0 to 11, the ciphertext 12 to 111 and the tag
  // 112 to 127. The cases touch both ends of each part.
  struct Case {
    const char* where;
    std::size_t byte;
    int bit;
  } cases[] = {
      {"nonce first", 0, 0},          {"nonce last", 11, 7},
      {"ciphertext first", 12, 0},    {"ciphertext middle", 60, 3},
      {"ciphertext last", 111, 7},    {"tag first", 112, 0},
      {"tag last", frame.size() - 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Bytes altered = frame;
    altered[c.byte] ^= static_cast<std::uint8_t>(1u << c.bit);
    EXPECT_FALSE(Decrypt(key, altered).has_value());
    // Filled with 0xAA so that a buffer the opener never wrote to does not look like decrypted
    // output.
    Bytes out(payload.size(), 0xAA);
    EXPECT_FALSE(opener->Open(altered, out).has_value());
    EXPECT_NE(out, payload);
    // A flipped ciphertext bit decrypts every other byte correctly; none of them may remain.
    std::size_t matching = 0;
    for (std::size_t i = 0; i < out.size(); ++i) matching += out[i] == payload[i];
    // The 100 payload bytes all differ, so a buffer filled with one value can match in at most one
    // place. Left-over plaintext would match in 99 places after a flipped ciphertext bit and in
    // all 100 after a flipped tag bit. The limit of 10 leaves room for chance matches.
    EXPECT_LT(matching, 10u);
  }

  const auto other = RandomKey();
  EXPECT_FALSE(Decrypt(other, frame).has_value());
}

}  // namespace
}  // namespace farrowlink::pqc
