/*
 * Turns log calls into finished lines and writes them to standard output or standard error. A call
 * passes its level check if it has one, then builds either dated or plain text or one JSON object,
 * and hands the result to the Writer of its stream. Level and format are process-wide atomics that
 * start as INFO and text and are read anew for each line, so set them before the first line that
 * depends on them. The two forms escape at different points, text in the arguments before
 * formatting and JSON in the finished strings, so nothing is escaped twice.
 */
#include "lib/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "lib/base/env.h"
#include "lib/base/net.h"
#include "lib/base/text_escape.h"
#include "lib/base/time_text.h"

namespace farrowlink::log {
namespace {

std::atomic<int> current_level{kInfo};
std::atomic<Format> current_format{Format::kText};

bool Json() { return current_format.load(std::memory_order_relaxed) == Format::kJson; }

// One lock per output stream: a line is one write, and writes to a stream never interleave.
struct Writer {
  int fd;
  std::mutex lock;

  // Changes the caller's string: a line end is added only when missing, so a block that already
  // ends in one gets no blank line after it.
  void WriteLine(std::string& line) {
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard guard(lock);
    const char* data = line.data();
    // write may take only part of the line: if 60 of 100 bytes go out, data moves on by 60 and the
    // loop sends the other 40. The lock is held across the whole loop, or another thread's line
    // could land between the two parts.
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t written = ::write(fd, data, left);
      if (written < 0) {
        // Interrupted before any byte was taken, so the same range is tried again.
        if (errno == EINTR) continue;
        return;  // a failed log write is ignored
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
};

// A function-local static is built once, even when several threads log first at the same moment.
// Sharing this one Writer is what makes its lock effective: a second Writer on the same descriptor
// would have a lock of its own.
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

void SetFormat(Format format) { current_format.store(format, std::memory_order_relaxed); }

void UseFormatFromEnvironment() {
  const std::string value = env::Lookup("FARROWLINK_LOG_FORMAT").value_or("");
  // A typo must not leave a pipeline that expects JSON reading text it cannot parse: the service
  // refuses to start and says why, where its supervisor shows it.
  if (value.empty() || beast::iequals(value, "text"))
    SetFormat(Format::kText);
  else if (beast::iequals(value, "json"))
    SetFormat(Format::kJson);
  else {
    SetFormat(Format::kText);  // the reason in the form every reader takes
    ProcessFatalf("FARROWLINK_LOG_FORMAT must be text or json, not %q", value);
  }
}

std::string DatePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct, where localtime would share one static result between
  // the logging threads.
  localtime_r(&now, &local);
  char buffer[32];
  // Four-digit years give 20 characters, the trailing space included, which fits the buffer; n
  // leaves out the terminating null.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, n);
}

namespace {

// Errs towards true: any byte outside printable ASCII counts, so "é" is sent through EscapeControl
// and comes back unchanged. That costs a copy, while plain ASCII arguments are spared one.
bool NeedsEscape(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f) return true;  // a closer look only where it may be needed
  return false;
}

// The arguments with their texts escaped; storage keeps the escaped texts alive.
std::vector<FormatArg> EscapedArgs(std::span<const FormatArg> args, std::vector<std::string>& storage) {
  std::vector<FormatArg> escaped(args.begin(), args.end());
  // Required for correctness, not just speed. The arguments below hold views into these strings,
  // and a reallocation would move short strings together with their characters and leave the views
  // dangling. At most one string is added per argument, so this capacity is enough.
  storage.reserve(args.size());
  for (FormatArg& arg : escaped) {
    if (arg.kind() != FormatArg::Kind::kText || !NeedsEscape(arg.text())) continue;
    storage.push_back(EscapeControl(arg.text()));
    arg = FormatArg(std::string_view(storage.back()));
  }
  return escaped;
}

std::string Compose(const std::string_view* format, std::span<const FormatArg> args) {
  // A JSON line escapes its own text, so the arguments go in as they are.
  if (Json()) return format ? GoFormat(*format, args) : JoinOperands(args);
  // Declared here so that it outlives the formatting call below, which reads the escaped texts
  // through views.
  std::vector<std::string> storage;
  const std::vector<FormatArg> escaped = EscapedArgs(args, storage);
  return format ? GoFormat(*format, escaped) : JoinOperands(escaped);
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Steps by whole UTF-8 sequences rather than bytes, so the switch sees code points and a
  // multi-byte character is never split.
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const std::size_t length = DecodeUtf8(text, i, rune);
    if (length == 0) {  // not UTF-8: U+FFFD, one per byte
      out += "\ufffd";
      ++i;
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // C1 and bidirectional controls are valid JSON as they are, but a terminal showing the
        // log would obey them; line and paragraph separators end a line for some readers.
        if (IsHiddenControl(rune) || rune == 0x2028 || rune == 0x2029) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xf];
        } else {
          out.append(text, i, length);
        }
    }
    i += length;
  }
  out += '"';
}

void WriteJson(Writer& writer, std::string_view level, std::string_view message, const AttrList& attrs = {}) {
  std::string line = JsonLine(JsonTime(), level, message, attrs);
  writer.WriteLine(line);
}

constexpr std::string_view LevelName(int level) {
  switch (level) {
    case kError: return "ERROR";
    case kWarn: return "WARN";
    case kInfo: return "INFO";
    case kDebug: return "DEBUG";
    default: return "TRACE";
  }
}

// A key as callers write one ("error", "profileHash", "open tunnels"), not a value that happens
// to stand in a key's place.
bool LooksLikeKey(std::string_view text) {
  // The empty test must come before front(). The casts to unsigned char matter because isalpha and
  // isalnum are undefined for negative char values.
  if (text.empty() || text.size() > 64 || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != ' ' && c != '_' && c != '.' && c != '-') return false;
  return true;
}

std::string ValueText(const FormatArg& arg) {
  return arg.kind() == FormatArg::Kind::kText ? std::string(arg.text()) : arg.DefaultText();
}

}  // namespace

std::string JsonTime() { return UtcText(std::chrono::system_clock::now()); }

std::string JsonLine(std::string_view time, std::string_view level, std::string_view message, const AttrList& attrs) {
  std::string line;
  line.reserve(64 + message.size());
  line += "{\"time\":";
  AppendJsonString(line, time);
  line += ",\"level\":";
  AppendJsonString(line, level);
  line += ",\"message\":";
  AppendJsonString(line, message);
  // Seeded with the fixed fields so that no attribute can repeat them. Two attributes both named
  // "level" come out as "_level" and "__level": the second finds "level" and then "_level" taken.
  std::vector<std::string> taken{"time", "level", "message"};
  for (const OwnedAttr& attr : attrs) {
    std::string key = attr.key;
    while (std::find(taken.begin(), taken.end(), key) != taken.end()) key.insert(0, "_");
    line += ',';
    AppendJsonString(line, key);
    line += ':';
    AppendJsonString(line, attr.value);
    taken.push_back(std::move(key));
  }
  line += '}';
  return line;
}

std::string EscapeControl(std::string_view text) { return EscapeText(text); }

namespace detail {

// All or nothing: one operand that does not fit as a key gives an empty list, since a shifted
// pairing would label values wrongly. Nothing is lost, because Levelled has already appended the
// operands to the message.
AttrList OperandFields(std::string_view message, std::span<const FormatArg> args) {
  AttrList fields;
  std::size_t first = 0;
  if (args.size() % 2 == 1) {
    // Both searches rely on npos + 1 being 0: a message of spaces alone trims to nothing, and a
    // message of one word is taken whole.
    std::string_view trimmed = message.substr(0, message.find_last_not_of(' ') + 1);
    const std::string_view word = trimmed.substr(trimmed.rfind(' ') + 1);
    const bool plain_word = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '_';
    }) && std::isalpha(static_cast<unsigned char>(word.front()));
    // A group's text ("profile=[label=work]") carries its own key: it stays in the message.
    const std::string value = ValueText(args[0]);
    if (!plain_word || value.find('=') != std::string::npos) return {};
    fields.push_back({std::string(word), value});
    first = 1;
  }
  // After an odd leading operand the pairs start at 1: with 15, "open tunnels", 3 the only pair is
  // operands 1 and 2.
  for (std::size_t i = first; i + 1 < args.size(); i += 2) {
    if (args[i].kind() != FormatArg::Kind::kText || !LooksLikeKey(args[i].text())) return {};
    fields.push_back({std::string(args[i].text()), ValueText(args[i + 1])});
  }
  return fields;
}

void Levelled(int level, std::string_view pictogram, std::string_view format, std::span<const FormatArg> args) {
  // Lower numbers are more severe: at INFO (2) a debug line (3) is dropped and an error (0)
  // passes.
  if (level > CurrentLogLevel()) return;
  if (Json()) {
    // Any '%' counts, even "%%". The arguments then belong to GoFormat and no fields are derived
    // from them.
    const bool verbs = format.find('%') != std::string_view::npos;
    std::string message = verbs ? GoFormat(format, args) : std::string(format);
    if (!verbs)
      for (const FormatArg& arg : args) (message += ' ') += ValueText(arg);
    WriteJson(StandardOutput(), LevelName(level), message, verbs ? AttrList{} : OperandFields(format, args));
    return;
  }
  std::string full(pictogram);
  full += format;
  // A message without verbs takes its arguments as trailing " value" operands, which is how
  // callers pass key/value pairs.
  if (format.find('%') == std::string_view::npos)
    for (std::size_t i = 0; i < args.size(); ++i) full += " %v";
  // A view into full, which must not change from here on. Operands were added as " %v" and not as
  // their values, so "proxy error" with two operands becomes "proxy error %v %v", and a '%' inside
  // a value is never read as a verb.
  const std::string_view composed_format = full;
  std::string line = DatePrefix();
  line += Compose(&composed_format, args);
  StandardOutput().WriteLine(line);
}

void ProcessLine(const std::string_view* format, std::span<const FormatArg> args, bool fatal) {
  if (Json()) {
    WriteJson(StandardError(), fatal ? "FATAL" : "INFO", Compose(format, args));
    // Both forms must end the process here, because the fatal templates in the header promise not
    // to return. _Exit skips destructors and exit handlers; the line is already out, as WriteLine
    // bypasses stdio buffers.
    if (fatal) std::_Exit(1);
    return;
  }
  std::string full = DatePrefix();
  full += Compose(format, args);
  StandardError().WriteLine(full);
  if (fatal) std::_Exit(1);
}

void ConsoleLine(const std::string_view* format, std::span<const FormatArg> args) {
  if (Json()) return WriteJson(StandardOutput(), "INFO", Compose(format, args));
  std::string line = Compose(format, args);
  StandardOutput().WriteLine(line);
}

}  // namespace detail

void PrintBlock(std::string_view text) {
  if (Json()) {
    if (text.ends_with('\n')) text.remove_suffix(1);  // the line end the text form would not double
    return WriteJson(StandardOutput(), "INFO", text);
  }
  // WriteLine may append to its argument, so it needs a string of its own. Inner line breaks stay
  // as they are here, while the JSON form escapes them into one line.
  std::string block(text);
  StandardOutput().WriteLine(block);
}

std::string StructuredValue(std::string_view text) {
  bool needs_quotes = text.empty();
  for (unsigned char c : text) {
    // A space, '=' or '"' left bare would blur where a value ends and the next key=value begins.
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) {
      needs_quotes = true;
      break;
    }
  }
  if (!needs_quotes && EscapeControl(text) == text) return std::string(text);
  return Sprintf("%q", text);  // quoting escapes what EscapeControl would
}

void Structured(StructuredLevel level, std::string_view message, std::initializer_list<Attr> attrs) {
  if (level == StructuredLevel::kDebug) return;  // the structured log's threshold is INFO
  // The views in attrs are copied into owned strings so that both overloads share one path for
  // writing.
  AttrList owned;
  owned.reserve(attrs.size());
  for (const Attr& attr : attrs)
    owned.push_back({std::string(attr.key), attr.value.kind() == FormatArg::Kind::kText ? std::string(attr.value.text())
                                                                                       : attr.value.DefaultText()});
  Structured(level, message, owned);
}

// The first dotted key names the group and later prefixes are dropped without comparison, so pass
// attributes of one group only: "profile.label" and "tunnel.port" would both appear inside
// profile=[...]. A key is cut at its first dot, so "a.b.c" gives the member "b.c", and a key
// without a dot is kept whole.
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
  // Repeated keys are kept in order: the text form prints both, and JsonLine renames the later
  // one.
  for (const AttrList& group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}

void Structured(StructuredLevel level, std::string_view message, const AttrList& attrs) {
  if (level == StructuredLevel::kDebug) return;  // the structured log's threshold is INFO
  // Indexed by the enum's value, so the order must match StructuredLevel. "DEBUG" is not reached
  // after the return above, but it keeps kInfo at index 1.
  static constexpr std::string_view kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  if (Json()) return WriteJson(StandardError(), kNames[static_cast<int>(level)], message, attrs);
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
