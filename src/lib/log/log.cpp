#include "lib/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "lib/base/env.h"
#include "lib/base/net.h"

namespace farrowlink::log {
namespace {

std::atomic<int> current_level{kInfo};

// One lock per output stream: a line is one write, and writes to a stream never interleave.
struct Writer {
  int fd;
  std::mutex lock;

  void WriteLine(std::string& line) {
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard guard(lock);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t written = ::write(fd, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return;  // a failed log write is ignored
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
};

Writer& StandardOutput() {
  static Writer writer{STDOUT_FILENO, {}};
  return writer;
}
Writer& StandardError() {
  static Writer writer{STDERR_FILENO, {}};
  return writer;
}

}  // namespace

void SetLogLevel(int level) { current_level.store(level, std::memory_order_relaxed); }
int CurrentLogLevel() { return current_level.load(std::memory_order_relaxed); }

int ParseLogLevel(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    int level;
  } kLevels[] = {{"ERROR", kError}, {"WARN", kWarn}, {"INFO", kInfo}, {"DEBUG", kDebug}, {"TRACE", kTrace}};
  for (const auto& known : kLevels)
    if (beast::iequals(name, known.name)) return known.level;
  return kInfo;
}

void InitializeLogging() {
  SetLogLevel(ParseLogLevel(env::Lookup("FARROWLINK_LOG_LEVEL").value_or("")));
}

std::string DatePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, n);
}

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the byte there starts none.
std::size_t Utf8Length(std::string_view text, std::size_t i, char32_t& rune) {
  const auto c = static_cast<unsigned char>(text[i]);
  const std::size_t length = c < 0x80 ? 1 : c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  rune = length == 1 ? c : length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    rune = (rune << 6) | (next & 0x3f);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kSmallest[length] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return length;
}

bool IsControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7f && rune <= 0x9f); }

bool NeedsEscape(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f) return true;  // a closer look only where it may be needed
  return false;
}

// The arguments with their texts escaped; storage keeps the escaped texts alive.
std::vector<FormatArg> EscapedArgs(std::span<const FormatArg> args, std::vector<std::string>& storage) {
  std::vector<FormatArg> escaped(args.begin(), args.end());
  storage.reserve(args.size());
  for (FormatArg& arg : escaped) {
    if (arg.kind() != FormatArg::Kind::kText || !NeedsEscape(arg.text())) continue;
    storage.push_back(EscapeControl(arg.text()));
    arg = FormatArg(std::string_view(storage.back()));
  }
  return escaped;
}

std::string Compose(const std::string_view* format, std::span<const FormatArg> args) {
  std::vector<std::string> storage;
  const std::vector<FormatArg> escaped = EscapedArgs(args, storage);
  return format ? GoFormat(*format, escaped) : JoinOperands(escaped);
}

}  // namespace

std::string EscapeControl(std::string_view text) {
  if (!NeedsEscape(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const std::size_t length = Utf8Length(text, i, rune);
    if (length == 0) {  // not UTF-8: the byte itself, in hex
      const auto c = static_cast<unsigned char>(text[i++]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    if (!IsControl(rune)) {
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
    out += rune < 0x80 ? "\\x" : "\\u00";
    out += kHex[(rune >> 4) & 0xf];
    out += kHex[rune & 0xf];
  }
  return out;
}

namespace detail {

void Levelled(int level, std::string_view pictogram, std::string_view format, std::span<const FormatArg> args) {
  if (level > CurrentLogLevel()) return;
  std::string full(pictogram);
  full += format;
  // A message without verbs takes its arguments as trailing " value" operands, which is how
  // callers pass key/value pairs.
  if (format.find('%') == std::string_view::npos)
    for (std::size_t i = 0; i < args.size(); ++i) full += " %v";
  const std::string_view composed_format = full;
  std::string line = DatePrefix();
  line += Compose(&composed_format, args);
  StandardOutput().WriteLine(line);
}

void ProcessLine(const std::string_view* format, std::span<const FormatArg> args, bool fatal) {
  std::string full = DatePrefix();
  full += Compose(format, args);
  StandardError().WriteLine(full);
  if (fatal) std::_Exit(1);
}

void ConsoleLine(const std::string_view* format, std::span<const FormatArg> args) {
  std::string line = Compose(format, args);
  StandardOutput().WriteLine(line);
}

}  // namespace detail

void PrintBlock(std::string_view text) {
  std::string block(text);
  StandardOutput().WriteLine(block);
}

std::string StructuredValue(std::string_view text) {
  bool needs_quotes = text.empty();
  for (unsigned char c : text) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) {
      needs_quotes = true;
      break;
    }
  }
  if (!needs_quotes && EscapeControl(text) == text) return std::string(text);
  // Quoting escapes the C0 controls; what it leaves (C1, bytes that are not UTF-8) is escaped
  // after it.
  return EscapeControl(Sprintf("%q", text));
}

void Structured(StructuredLevel level, std::string_view message, std::initializer_list<Attr> attrs) {
  if (level == StructuredLevel::kDebug) return;  // the structured log's threshold is INFO
  AttrList owned;
  owned.reserve(attrs.size());
  for (const Attr& attr : attrs)
    owned.push_back({std::string(attr.key), attr.value.kind() == FormatArg::Kind::kText ? std::string(attr.value.text())
                                                                                       : attr.value.DefaultText()});
  Structured(level, message, owned);
}

std::string GroupText(const AttrList& attrs) {
  std::string group;
  std::string members;
  for (const OwnedAttr& attr : attrs) {
    const std::size_t dot = attr.key.find('.');
    if (group.empty() && dot != std::string::npos) group = attr.key.substr(0, dot);
    if (!members.empty()) members += ' ';
    members += dot == std::string::npos ? attr.key : attr.key.substr(dot + 1);
    members += '=';
    members += attr.value;
  }
  return group + "=[" + members + "]";
}

AttrList Join(std::initializer_list<AttrList> groups) {
  AttrList all;
  for (const AttrList& group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}

void Structured(StructuredLevel level, std::string_view message, const AttrList& attrs) {
  if (level == StructuredLevel::kDebug) return;  // the structured log's threshold is INFO
  static constexpr std::string_view kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  std::string line = DatePrefix();
  line += kNames[static_cast<int>(level)];
  line += ' ';
  line += message;
  for (const OwnedAttr& attr : attrs) {
    line += ' ';
    line += attr.key;
    line += '=';
    line += StructuredValue(attr.value);
  }
  StandardError().WriteLine(line);
}

}  // namespace farrowlink::log
