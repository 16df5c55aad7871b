/*
 * Lists, adds and deletes loop-back addresses by running a network tool and reading its exit
 * status and output. The ip and ifconfig aliasers are thin: each passes its own table of command
 * lines to the shared ToolExists, ToolAdd and ToolRemove, while netsh has its own methods because
 * it looks before it adds. In all three, Add is AddExplained with the reason dropped, and Remove
 * asks Exists first, so one removal can run two commands. New picks the aliaser by searching the
 * path.
 */
#include "client/host/alias.h"

#include "lib/log/log.h"

namespace farrowlink::client::host {
namespace {

using log::StructuredLevel;

// The end position is inclusive, hence the + 1: for " lo\n" first is 1 and last is 2, so two
// characters are kept.
std::string Trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // Text that is empty or all white space ends here; substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// Empty on success, since error() may be read only when the status holds one.
std::string ErrorText(const process::Outcome& outcome) { return outcome.status ? "" : outcome.status.error().text(); }

// What tells the ip and ifconfig aliasers apart: their command lines and the wording of their
// removal records. Both share the steps.
struct ToolLines {
  std::string_view program;
  // Plain function pointers suffice because the lambdas in the tables capture nothing. Each
  // argument is its own vector element, so nothing needs shell quoting.
  std::vector<std::string> (*add)(std::string_view address);
  std::vector<std::string> (*remove)(std::string_view address);
  // The same for every address: the whole interface is listed and the output searched.
  std::vector<std::string> list;
  std::string_view remove_failed;
  std::string_view remove_absent;
};

const ToolLines& IpLines() {
  static const ToolLines lines{
      "ip",
      [](std::string_view a) { return std::vector<std::string>{"addr", "add", std::string(a) + "/32", "dev", "lo"}; },
      [](std::string_view a) { return std::vector<std::string>{"addr", "del", std::string(a) + "/32", "dev", "lo"}; },
      {"addr", "show", "dev", "lo"},
      "Unable to remove loopback alias.",
      "Unable to remove loopback alias because it doesn't exist.",
  };
  return lines;
}

const ToolLines& IfConfigLines() {
  static const ToolLines lines{
      "ifconfig",
      [](std::string_view a) { return std::vector<std::string>{"lo0", "alias", std::string(a)}; },
      [](std::string_view a) { return std::vector<std::string>{"lo0", "delete", std::string(a)}; },
      {"lo0"},
      "Unable remove loopback alias.",
      "Unable remove loopback alias because it doesn't exist.",
  };
  return lines;
}

bool ToolExists(const ToolLines& lines, const CommandRunner& command,
                const std::function<bool(std::string_view)>& exists_fn, std::string_view address) {
  if (exists_fn) return exists_fn(address);
  const process::Outcome outcome = command(lines.program, lines.list);
  const std::string out = Trimmed(outcome.out);
  // A failed listing still answers, from whatever output there was (usually none, so a
  // removal then reports "not present").
  if (!outcome.status)
    log::Structured(StructuredLevel::kError, "unable to check loopback aliases.",
                    {{"aliasIp", address}, {"err", ErrorText(outcome)}, {"out", out}});
  // The address must not be empty: find matches an empty text at position 0, even in empty output.
  return out.find(address) != std::string::npos;
}

// How much of a tool's own message a failure carries: its first words say what went wrong.
constexpr std::size_t kToolMessageBytes = 200;

// Why a tool run failed, for the user: a tool that could not be started says so as it is;
// one that ran is named, with how it ended and what it wrote (standard error, else standard
// output), escaped and cut short: it lands on a terminal.
Error ToolFailure(std::string_view program, const process::Outcome& outcome) {
  const std::string how = ErrorText(outcome);
  // This prefix marks a program that never started. The text goes out without the program name in
  // front, unlike the exit status of one that ran.
  if (how.starts_with("exec:")) return Error(how);
  std::string said = Trimmed(outcome.err);
  if (said.empty()) said = Trimmed(outcome.out);
  // The cut comes before escaping, so the limit counts the tool's own bytes: 250 bytes become the
  // first 200 plus "...", and escaping may lengthen that again.
  if (said.size() > kToolMessageBytes) said = said.substr(0, kToolMessageBytes) + "...";
  std::string text = Sprintf("%s: %s", program, how);
  if (!said.empty()) text += ": " + log::EscapeControl(said);
  return Error(std::move(text));
}

// Does not test for presence first, so adding an address twice ends however the tool answers the
// second add. HostNetwork::Map therefore moves past an address before trying it.
Status ToolAdd(const ToolLines& lines, const CommandRunner& command, std::string_view address) {
  const process::Outcome outcome = command(lines.program, lines.add(address));
  if (!outcome.status) {
    log::Structured(StructuredLevel::kError, "unable to add loopback alias.",
                    {{"aliasIp", address}, {"err", ErrorText(outcome)}, {"out", Trimmed(outcome.out)}});
    return std::unexpected(ToolFailure(lines.program, outcome));
  }
  log::Structured(StructuredLevel::kInfo, "Successfully added loopback alias.", {{"aliasIp", address}});
  return {};
}

// The presence test is already done when this starts, as the callers evaluate Exists for the
// argument. An absent address gives false without running the delete command.
bool ToolRemove(const ToolLines& lines, const CommandRunner& command, bool exists, std::string_view address) {
  if (!exists) {
    log::Structured(StructuredLevel::kError, lines.remove_absent, {{"aliasIp", address}});
    return false;
  }
  const process::Outcome outcome = command(lines.program, lines.remove(address));
  if (outcome.status) return true;
  log::Structured(StructuredLevel::kError, lines.remove_failed,
                  {{"aliasIp", address}, {"out", outcome.out}, {"err", Trimmed(ErrorText(outcome))}});
  return false;
}

// netsh names the interface with its quotes as part of the argument: ten characters.
constexpr std::string_view kNetShInterface = "\"Loopback\"";

}  // namespace

CommandRunner DefaultCommand() {
  return [](std::string_view program, const std::vector<std::string>& args) { return process::Run(program, args); };
}

bool ipAliaser::Exists(std::string_view address) { return ToolExists(IpLines(), Command, existsFn, address); }
bool ipAliaser::Add(std::string_view address) { return AddExplained(address).has_value(); }
Status ipAliaser::AddExplained(std::string_view address) { return ToolAdd(IpLines(), Command, address); }
bool ipAliaser::Remove(std::string_view address) { return ToolRemove(IpLines(), Command, Exists(address), address); }

bool ifConfigAliaser::Exists(std::string_view address) {
  return ToolExists(IfConfigLines(), Command, existsFn, address);
}
bool ifConfigAliaser::Add(std::string_view address) { return AddExplained(address).has_value(); }
Status ifConfigAliaser::AddExplained(std::string_view address) { return ToolAdd(IfConfigLines(), Command, address); }
bool ifConfigAliaser::Remove(std::string_view address) {
  return ToolRemove(IfConfigLines(), Command, Exists(address), address);
}

// Stricter than ToolExists: a failed listing means absent, whatever was printed. AddExplained then
// still tries to add, while Remove gives up without running its delete.
bool netShAliaser::Exists(std::string_view address) {
  if (existsFn) return existsFn(address);
  const process::Outcome outcome =
      Command("netsh", {"interface", "ipv4", "show", "address", std::string(kNetShInterface)});
  const std::string out = Trimmed(outcome.out);
  if (!outcome.status) {
    log::Structured(StructuredLevel::kError, "failed to check for ip address",
                    {{"aliasIp", address}, {"err", ErrorText(outcome)}, {"out", out}});
    return false;
  }
  return out.find(address) != std::string::npos;
}

bool netShAliaser::Add(std::string_view address) { return AddExplained(address).has_value(); }

Status netShAliaser::AddExplained(std::string_view address) {
  if (Exists(address)) return {};
  const process::Outcome outcome = Command(
      "netsh", {"interface", "ipv4", "add", "address", std::string(kNetShInterface), std::string(address), "255.255.255.255"});
  if (outcome.status) return {};
  log::Structured(StructuredLevel::kError, "error adding loopback alias.",
                  {{"aliasIp", address}, {"err", ErrorText(outcome)}, {"out", Trimmed(outcome.out)}});
  return std::unexpected(ToolFailure("netsh", outcome));
}

bool netShAliaser::Remove(std::string_view address) {
  if (!Exists(address)) {
    log::Structured(StructuredLevel::kError, "Unable remove loopback alias because it doesn't exist.",
                    {{"aliasIp", address}});
    return false;
  }
  const process::Outcome outcome = Command(
      "netsh", {"interface", "ipv4", "delete", "address", std::string(kNetShInterface), std::string(address)});
  if (outcome.status) return true;
  log::Structured(StructuredLevel::kError, "error removing loopback alias.",
                  {{"aliasIp", address}, {"err", ErrorText(outcome)}, {"out", Trimmed(outcome.out)}});
  return false;
}

bool HasCommand(std::string_view name) {
  const auto found = process::FindOnPath(name);
  // The view points into found, which outlives the call; both branches are string views so that
  // the conditional has one type.
  log::Structured(StructuredLevel::kDebug, "Found command.",
                  {{"cmdName", name}, {"foundPath", found ? std::string_view(*found) : std::string_view()}});
  return found.has_value();
}

// The first hit wins and later tools are not looked up, so a machine with both ip and ifconfig
// gets ipAliaser. Being on the path is the whole test: whether the tool may change addresses shows
// only at the first add.
std::unique_ptr<Aliaser> New() {
  if (HasCommand("ip")) {
    log::Structured(StructuredLevel::kInfo, "ip command detected. building ipAliaser for Linux.");
    return std::make_unique<ipAliaser>();
  }
  if (HasCommand("ifconfig")) {
    log::Structured(StructuredLevel::kInfo, "ifconfig detected. building ifConfigAliaser for macOS.");
    return std::make_unique<ifConfigAliaser>();
  }
  if (HasCommand("netsh")) {
    log::Structured(StructuredLevel::kInfo, "netsh detected. building netShAliaser.");
    return std::make_unique<netShAliaser>();
  }
  log::Structured(StructuredLevel::kError, "Cannot manage loopback aliases without access to ip, ifconfig, or netsh.");
  return nullptr;
}

}  // namespace farrowlink::client::host
