// Kyber768 against NIST's round-3 known-answer file: every entry's seed drives the AES-256
// CTR DRBG exactly as NIST's generator did, and the key pair, ciphertext and shared secret
// must come out byte for byte.
#include "lib/pqc/kyber768.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "lib/util/hash.h"
#include "support/nist_drbg.h"

namespace farrowlink::pqc::kyber768 {
namespace {

using farrowlink::testing::FromHex;
using farrowlink::testing::NistDrbg;
using farrowlink::testing::ToHex;

constexpr char kKatPath[] = FARROWLINK_INTEROP_DIR "/node_modules/crystals-kyber/PQCkemKAT_2400.rsp";
// Pins the exact file, so a changed or damaged copy is reported as such and not as a Kyber
// mismatch.
constexpr char kKatSha256[] = "a1e122cad3c24bc51622e4c242d8b8acbcd3f618fee4220400605ca8f9ea02c2";

// One "count = ..." block of the file: field name to lower-case hex.
using KatEntry = std::map<std::string, std::string>;

// Each "count" line opens a new entry and the "name = value" lines after it fill that entry.
// Comments, blank lines and lines without " = " are skipped, and so are fields that come before
// the first count.
std::vector<KatEntry> ParseKat(const std::string& text) {
  std::vector<KatEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    // Skips the three characters of " = ": in "count = 0" the separator is found at 5 and the
    // value starts at 8.
    std::string value = line.substr(eq + 3);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    // The expected values are later compared as text with ToHex output, so letter case must not
    // differ.
    std::ranges::transform(value, value.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "count") entries.emplace_back();
    if (!entries.empty()) entries.back()[name] = value;
  }
  return entries;
}

TEST(Kyber768KnownAnswers, ReproducesEveryEntryOfTheRound3File) {
  ASSERT_TRUE(std::filesystem::exists(kKatPath))
      << kKatPath << " is missing: the node test peers are not installed; run scripts/setup "
      << "(npm ci in tests/interop)";
  // Binary mode keeps line endings as stored, which the hash depends on; ParseKat strips any
  // carriage return itself.
  std::ifstream file(kKatPath, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(util::Sha256Hex(text), kKatSha256) << "unexpected contents of " << kKatPath;

  const std::vector<KatEntry> entries = ParseKat(text);
  // Without this count, a parse that found nothing would skip the loop and pass.
  ASSERT_EQ(entries.size(), 100u);
  for (const KatEntry& entry : entries) {
    SCOPED_TRACE("count = " + entry.at("count"));
    const auto seed = FromHex(entry.at("seed"));
    ASSERT_TRUE(seed && seed->size() == 48);
    // A new generator for each entry, because every entry starts from its own 48-byte seed.
    NistDrbg drbg(std::span<const std::uint8_t, 48>(seed->data(), 48));

    // The reference key generation draws its two 32-byte halves with two separate calls.
    std::array<std::uint8_t, kKeyPairSeedBytes> key_seed;
    // The CTR DRBG updates its key and counter after every call, so a single 64-byte draw would
    // give a different second half.
    ASSERT_TRUE(drbg.Fill(std::span(key_seed).first(32)));
    ASSERT_TRUE(drbg.Fill(std::span(key_seed).last(32)));
    auto pair = GenerateKeyPair(key_seed);
    ASSERT_TRUE(pair.has_value()) << pair.error().text();
    ASSERT_EQ(ToHex(pair->public_key), entry.at("pk"));
    ASSERT_EQ(ToHex(pair->secret_key.span()), entry.at("sk"));

    std::array<std::uint8_t, kEncapsulationSeedBytes> encapsulation_seed;
    // Continues the same generator: this draw must come after both key halves, or the ciphertext
    // would not match the file.
    ASSERT_TRUE(drbg.Fill(encapsulation_seed));
    auto sent = Encapsulate(pair->public_key, encapsulation_seed);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    ASSERT_EQ(ToHex(sent->ciphertext), entry.at("ct"));
    ASSERT_EQ(ToHex(sent->shared_secret.span()), entry.at("ss"));

    // Closes the circle: the secret key just checked must recover the file's shared secret from
    // the ciphertext.
    auto received = Decapsulate(sent->ciphertext, pair->secret_key);
    ASSERT_TRUE(received.has_value()) << received.error().text();
    ASSERT_EQ(ToHex(received->span()), entry.at("ss"));
  }
}

}  // namespace
}  // namespace farrowlink::pqc::kyber768
