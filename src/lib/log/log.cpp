#include "lib/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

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
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "ERROR") return kError;
  if (upper == "WARN") return kWarn;
  if (upper == "INFO") return kInfo;
  if (upper == "DEBUG") return kDebug;
  if (upper == "TRACE") return kTrace;
  return kInfo;
}

void InitializeLogging() {
  const char* value = std::getenv("FARROWLINK_LOG_LEVEL");
  SetLogLevel(ParseLogLevel(value ? value : ""));
}

std::string DatePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, n);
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
  std::string line = DatePrefix();
  line += GoFormat(full, args);
  StandardOutput().WriteLine(line);
}

void ProcessLine(std::string line, bool fatal) {
  std::string full = DatePrefix();
  full += line;
  StandardError().WriteLine(full);
  if (fatal) std::_Exit(1);
}

void ConsoleLine(std::string line) { StandardOutput().WriteLine(line); }

}  // namespace detail

std::string StructuredValue(std::string_view text) {
  bool needs_quotes = text.empty();
  for (unsigned char c : text) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) {
      needs_quotes = true;
      break;
    }
  }
  if (!needs_quotes) return std::string(text);
  return Sprintf("%q", text);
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
