// The one escaper for outside text shown to people: log arguments, %q, the command line's tables
// and error lines. Outside text (a name from a receiver, an error body, a path) must not be able
// to end a line and forge the next one, send the terminal an escape sequence, or reorder what a
// person reads around it, so these are written as escapes:
//
//  * C0 controls and DEL: "\n", "\r", "\t", else "\x1b";
//  * C1 controls: "\u009b" (a terminal obeys them as it does "\x1b[");
//  * the Unicode bidirectional embeddings, overrides and isolates U+202A..U+202E and
//    U+2066..U+2069: "\u202e" (a right-to-left override inside a name would show the rest of
//    the line backwards);
//  * every byte that is not part of valid UTF-8: "\xff".
//
// Everything else, printable UTF-8 included, stays as it is. JSON writers, which have escapes
// of their own, ask IsHiddenControl rune by rune.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace farrowlink {

// Length of the valid UTF-8 sequence at text[at] with its code point in rune, or 0 when the
// byte there starts none (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& rune);

// Whether the code point must never reach a terminal as it is (see above).
bool IsHiddenControl(char32_t rune);

// Appends text with the characters above escaped; quoted additionally escapes '"' and '\' as
// "\"" and "\\", for text between double quotes.
void AppendEscapedText(std::string& out, std::string_view text, bool quoted);

// The text with the characters above escaped; text without any comes back unchanged.
std::string EscapeText(std::string_view text);

}  // namespace farrowlink
