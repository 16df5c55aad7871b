// The three log channels every part of the process writes through, plus undated console lines.
//
//  * levelled log (standard output): LogError / LogInfo / LogDebug, filtered by SetLogLevel;
//  * process log (standard error): plain dated lines; its fatal form ends the process with 1;
//  * structured log (standard error): "LEVEL message key=value ...", threshold INFO.
//
// Every line is formatted first and written with one write under the writer's lock, so lines
// from different threads never interleave. Secrets must never be passed to any of these.
//
// FARROWLINK_LOG_FORMAT=json turns every line of all three channels and the console lines into
// one JSON object: "time" (RFC 3339, UTC, milliseconds), "level", "message", then one field per
// attribute. Only the long-running ends switch to it (UseFormatFromEnvironment): a command's own
// output (a table, a JSON document) is for a person or a script, not for a log pipeline.
//
// Arguments are data, formats are ours: every text argument is written through EscapeControl,
// so a name, an error body or a path that came from a receiver, a browser or a file can neither
// end the line (and forge the next one) nor send the terminal an escape sequence. Text that the
// process composed over several lines itself goes through PrintBlock.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/goformat.h"

namespace farrowlink::log {

enum Level : int { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3, kTrace = 4 };

void SetLogLevel(int level);
int CurrentLogLevel();

// Maps a level name (any letter case) to its number; anything else gives INFO.
int ParseLogLevel(std::string_view name);

// Reads FARROWLINK_LOG_LEVEL and applies it. Runs once during single-threaded start-up.
void InitializeLogging();

enum class Format { kText, kJson };
void SetFormat(Format format);

// Reads FARROWLINK_LOG_FORMAT ("text", the default, or "json", any letter case) and applies it.
// Any other value ends the process with a start-up error. Called by the receiver and the client
// service before their first line.
void UseFormatFromEnvironment();

// "2006/01/02 15:04:05 " in local time.
std::string DatePrefix();

// text with every control character (C0, DEL, C1), every bidirectional control and every byte
// that is not part of valid UTF-8 written as an escape: "\n", "\r", "\t", "\x1b", "\u009b",
// "\u202e", "\xff" (EscapeText of lib/base/text_escape.h). Text without them comes back
// unchanged.
std::string EscapeControl(std::string_view text);

namespace detail {
void Levelled(int level, std::string_view pictogram, std::string_view format, std::span<const FormatArg> args);
// With a format, the arguments fill its verbs; without one they are joined by spaces.
void ProcessLine(const std::string_view* format, std::span<const FormatArg> args, bool fatal);
void ConsoleLine(const std::string_view* format, std::span<const FormatArg> args);
}  // namespace detail

#define FARROWLINK_ARGS_SPAN(args)                                  \
  const ::farrowlink::FormatArg list_[] = {FormatArg(args)..., FormatArg("")}; \
  const std::span<const ::farrowlink::FormatArg> span_(list_, sizeof...(Args))

template <class... Args>
void LogError(std::string_view format, const Args&... args) {
  FARROWLINK_ARGS_SPAN(args);
  detail::Levelled(kError, "❌ ", format, span_);
}
template <class... Args>
void LogInfo(std::string_view format, const Args&... args) {
  FARROWLINK_ARGS_SPAN(args);
  detail::Levelled(kInfo, "ℹ️ ", format, span_);
}
template <class... Args>
void LogDebug(std::string_view format, const Args&... args) {
  if (CurrentLogLevel() < kDebug) return;  // skip formatting on the hot relay paths
  FARROWLINK_ARGS_SPAN(args);
  detail::Levelled(kDebug, "🔍 ", format, span_);
}

// Process log: operands joined by spaces, dated, on standard error.
template <class... Args>
void ProcessLog(const Args&... args) {
  FARROWLINK_ARGS_SPAN(args);
  detail::ProcessLine(nullptr, span_, false);
}
template <class... Args>
void ProcessLogf(std::string_view format, const Args&... args) {
  FARROWLINK_ARGS_SPAN(args);
  detail::ProcessLine(&format, span_, false);
}
template <class... Args>
[[noreturn]] void ProcessFatal(const Args&... args) {
  FARROWLINK_ARGS_SPAN(args);
  detail::ProcessLine(nullptr, span_, true);
  __builtin_unreachable();
}
template <class... Args>
[[noreturn]] void ProcessFatalf(std::string_view format, const Args&... args) {
  FARROWLINK_ARGS_SPAN(args);
  detail::ProcessLine(&format, span_, true);
  __builtin_unreachable();
}

// Console lines on standard output without a date: operands joined by spaces.
template <class... Args>
void PrintLine(const Args&... args) {
  FARROWLINK_ARGS_SPAN(args);
  detail::ConsoleLine(nullptr, span_);
}
template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  FARROWLINK_ARGS_SPAN(args);
  detail::ConsoleLine(&format, span_);
}

#undef FARROWLINK_ARGS_SPAN

// Text the process composed itself over several lines (a JSON document it printed, a request
// dump whose outside pieces it escaped), on standard output as it is, with a line end.
void PrintBlock(std::string_view text);

// Structured log. Attribute keys of a group are written "group.key".
struct Attr {
  std::string_view key;
  FormatArg value;
};
enum class StructuredLevel { kDebug, kInfo, kWarn, kError };
void Structured(StructuredLevel level, std::string_view message, std::initializer_list<Attr> attrs = {});

// Attributes that own their text, for groups taken from records that may change once the lock
// guarding them is released ("profile.label", "tunnel.listenPort", ...). Values are already in
// their default text form.
struct OwnedAttr {
  std::string key;
  std::string value;
};
using AttrList = std::vector<OwnedAttr>;
// Joins groups in order: Join(profile.LogAttrs(), tunnel.LogAttrs(), {{"error", text}}).
AttrList Join(std::initializer_list<AttrList> groups);
void Structured(StructuredLevel level, std::string_view message, const AttrList& attrs);
// A group in its text form for the levelled log: "profile=[label=work hostname=r.example]" for
// the attributes "profile.label" and "profile.hostname".
std::string GroupText(const AttrList& attrs);

// One JSON log line (without its line end): time, level, message, then each attribute as a
// string field. Text that is not UTF-8 is replaced, control characters are escaped, so the line
// is always valid JSON and always one line. An attribute whose key is taken (time, level,
// message, or an earlier attribute) is written with "_" before its key until it is free.
std::string JsonLine(std::string_view time, std::string_view level, std::string_view message, const AttrList& attrs);

// "2026-12-16T21:14:03.042Z": the current time for JSON lines.
std::string JsonTime();

namespace detail {
// What a levelled line without verbs says in JSON: the message with its operands appended, as
// in the text line, and the operands as fields where they read as key/value pairs
// (LogError("proxy error", "error", e) gives "error"). An odd operand in front takes the last
// word of the message as its key when that is a plain word ("Stopping receiver: signal", 15,
// "open tunnels", 3 gives "signal" and "open tunnels").
AttrList OperandFields(std::string_view message, std::span<const FormatArg> args);
}  // namespace detail

// The text form of an attribute value: quoted only when it holds spaces, '=', '"' or
// unprintable characters, or is empty.
std::string StructuredValue(std::string_view text);

}  // namespace farrowlink::log
