/*
 * Rewrites control characters, bidirectional controls and broken UTF-8 as visible escapes and
 * copies the rest. AppendEscapedText scans the bytes first to pass plain text on whole, then goes
 * rune by rune: DecodeUtf8 tells how many bytes to take, IsHiddenControl whether to escape them. A
 * failed decode moves on by a single byte, so valid text right after a bad byte is still read.
 */
#include "lib/base/text_escape.h"

namespace farrowlink {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsBidiControl(char32_t rune) { return (rune >= 0x202a && rune <= 0x202e) || (rune >= 0x2066 && rune <= 0x2069); }

// Whether text may hold something to escape: every character to escape has a byte below 0x20
// or from 0x7f up, so plain ASCII is passed on without decoding.
bool MayNeedEscape(std::string_view text, bool quoted) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f || (quoted && (c == '"' || c == '\\'))) return true;
  return false;
}

}  // namespace

// at must lie inside text. On a return of 0 rune may hold a partial value and must not be used.
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& rune) {
  const auto c = static_cast<unsigned char>(text[at]);
  // 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 code points past the last
  // one, so they count as invalid, as does a stray continuation byte.
  const std::size_t length = c < 0x80 ? 1 : c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  rune = length == 1 ? c : length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xc0) != 0x80) return 0;
    rune = (rune << 6) | (next & 0x3f);
  }
  // The smallest code point for each length, indexed by it: e0 80 80 decodes to 0, below 0x800,
  // and is refused as overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kSmallest[length] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return length;
}

bool IsHiddenControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7f && rune <= 0x9f) || IsBidiControl(rune); }

void AppendEscapedText(std::string& out, std::string_view text, bool quoted) {
  if (!MayNeedEscape(text, quoted)) {
    out += text;
    return;
  }
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const std::size_t length = DecodeUtf8(text, i, rune);
    if (length == 0) {  // not UTF-8: the byte itself, in hex
      const auto c = static_cast<unsigned char>(text[i++]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    if (quoted && (rune == '"' || rune == '\\')) {
      out += '\\';
      out += static_cast<char>(rune);
      i += length;
      continue;
    }
    if (!IsHiddenControl(rune)) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    i += length;
    switch (rune) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
    }
    if (rune < 0x80) {
      out += "\\x";
    } else {
      // Four digits are enough, as the highest code point escaped is U+2069.
      out += "\\u";
      out += kHex[(rune >> 12) & 0xf];
      out += kHex[(rune >> 8) & 0xf];
    }
    out += kHex[(rune >> 4) & 0xf];
    out += kHex[rune & 0xf];
  }
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedText(out, text, /*quoted=*/false);
  return out;
}

}  // namespace farrowlink
