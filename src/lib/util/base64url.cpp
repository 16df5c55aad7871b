/*
 * Converts between bytes and unpadded base64url text, with one alphabet behind both directions:
 * the decoding table is computed from it at compile time, so the two cannot drift apart. Encoding
 * takes three bytes at a time and then a tail of one or two. Decoding shifts six bits per
 * character into an accumulator and emits a byte whenever eight are ready.
 */
#include "lib/util/base64url.h"

#include <array>
#include <cstdint>

namespace farrowlink::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Has an entry for each possible byte, so the decoder can index it without a range check; -1 marks
// a byte outside the alphabet.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // The exact length, rounded up: 1 byte gives 6 / 3 = 2 characters, 2 bytes give 10 / 3 = 3.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail("invalid base64url: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    const int value = kValues[c];
    if (value < 0) return Fail("invalid base64url: unexpected character");
    // Bits already emitted are not cleared; they shift out at the top, which is well defined for
    // unsigned. "TQ" is 19 and 16, so bits is 1232 with count 12; 1232 >> 4 gives 77, "M", and the
    // 4 bits left are zero.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // What is left over is 0, 2 or 4 bits that an encoder always sets to zero.
  if ((bits & ((1u << count) - 1)) != 0) return Fail("invalid base64url: non-zero trailing bits");
  return out;
}

}  // namespace farrowlink::util
