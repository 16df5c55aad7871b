/*
 * Expands templates in one left-to-right pass. Render copies the literal text, splits each marker
 * into an escaping and a name, and passes the named value through the escaper the marker asks for.
 * Inserted values go straight to the output and are not scanned again, so a value that holds "{{"
 * cannot start a marker. The escapers work byte by byte and keep no state.
 */
#include "lib/template/template.h"

#include <fmt/format.h>

namespace farrowlink::templating {

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // HTML has no valid form for a NUL, not even as a reference, so U+FFFD takes its place,
      // written as its three UTF-8 bytes.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EscapeJsString(std::string_view text) {
  // Anything but plain letters, digits and a few harmless marks becomes \uXXXX, so the value
  // can neither end the string nor the script element around it.
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that the bytes of a multi-byte UTF-8 character count as 0x80 and above and pass
  // unchanged; a negative char would miss that test.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == '_' || c == ' ' || c >= 0x80)
      out += static_cast<char>(c);
    else
      out += fmt::format("\\u{:04X}", c);
  }
  return out;
}

std::string EscapeUrlComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works on bytes, not characters: a two-byte character such as C3 A9 becomes %C3%A9, and "/"
  // becomes %2F, so a value stays within one path segment.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Result<std::string> Render(std::string_view text, const Values& values) {
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, open - at);
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return Fail("template: unclosed {{ at offset " + std::to_string(open));
    const std::string_view marker = text.substr(open + 2, close - open - 2);
    // Only the first space splits: "html Name" gives "html" and "Name", and a second space would
    // become part of the name looked up.
    const std::size_t space = marker.find(' ');
    if (space == std::string_view::npos) return Fail("template: marker without escaping: " + std::string(marker));
    const std::string_view escaping = marker.substr(0, space);
    const std::string_view name = marker.substr(space + 1);
    auto value = values.find(name);
    if (value == values.end()) return Fail("template: no value named " + std::string(name));
    if (escaping == "html") out += EscapeHtml(value->second);
    else if (escaping == "js") out += EscapeJsString(value->second);
    else if (escaping == "url") out += EscapeUrlComponent(value->second);
    else return Fail("template: unknown escaping " + std::string(escaping));
    // Continues in the template after the closing braces, which is why the inserted value is not
    // read again.
    at = close + 2;
  }
  return out;
}

}  // namespace farrowlink::templating
