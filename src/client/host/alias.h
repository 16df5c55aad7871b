// Loop-back alias addresses: every connected tunnel gets an address of its own on the loop-back
// interface, added, tested and removed by running the operating system's network tool.
//
// Which tool is chosen once, at client service start, by what is on the search path: `ip`
// (Linux), then `ifconfig` (macOS), then `netsh` (Windows). An Aliaser holds nothing that
// changes after it is made; each call runs its own child process, so calls block their thread
// until the tool ends (callers on I/O threads go through async::RunBlocking).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/process/child.h"

namespace farrowlink::client::host {

class Aliaser {
 public:
  virtual ~Aliaser() = default;
  // True when the add command succeeded (netsh: also when the address was already there).
  virtual bool Add(std::string_view address) = 0;
  // Add, saying why it failed: the tool's own words where it gave any ("ip: exit status 2:
  // RTNETLINK answers: Operation not permitted", "exec: \"ip\": executable file not found in
  // $PATH"), so that the user who connects a tunnel learns what to mend. An aliaser that
  // cannot tell says only that the tool failed.
  [[nodiscard]] virtual Status AddExplained(std::string_view address) {
    return Add(address) ? Status{} : Fail("the alias tool failed");
  }
  // True when the address text occurs anywhere in the loop-back interface's listing. This is a
  // plain substring test: 127.19.26.2 "exists" when only 127.19.26.20 does.
  virtual bool Exists(std::string_view address) = 0;
  // True when the address was present and the delete command succeeded.
  virtual bool Remove(std::string_view address) = 0;
};

// Runs a program with its arguments (found on the search path, no shell) to its end. The
// aliasers read the standard output and the status; standard error stays with the outcome.
using CommandRunner = std::function<process::Outcome(std::string_view program, const std::vector<std::string>& args)>;

// The process runner with its default deadline.
CommandRunner DefaultCommand();

// Each implementation has the same two seams: Command runs the tool; existsFn, when set,
// replaces the presence test and runs nothing.
struct ipAliaser final : Aliaser {
  CommandRunner Command = DefaultCommand();
  std::function<bool(std::string_view)> existsFn;

  bool Add(std::string_view address) override;
  Status AddExplained(std::string_view address) override;
  bool Exists(std::string_view address) override;
  bool Remove(std::string_view address) override;
};

struct ifConfigAliaser final : Aliaser {
  CommandRunner Command = DefaultCommand();
  std::function<bool(std::string_view)> existsFn;

  bool Add(std::string_view address) override;
  Status AddExplained(std::string_view address) override;
  bool Exists(std::string_view address) override;
  bool Remove(std::string_view address) override;
};

struct netShAliaser final : Aliaser {
  CommandRunner Command = DefaultCommand();
  std::function<bool(std::string_view)> existsFn;

  bool Add(std::string_view address) override;
  Status AddExplained(std::string_view address) override;
  bool Exists(std::string_view address) override;
  bool Remove(std::string_view address) override;
};

// Whether name is on the search path, as a shell would find it. Writes the DEBUG record
// "Found command." with cmdName and foundPath (empty when not found).
bool HasCommand(std::string_view name);

// The aliaser for the tool on the search path, tried in the order ip, ifconfig, netsh. With
// none of them, writes the ERROR record and returns nullptr: the client service cannot start,
// and its start-up ends the process with status 1.
std::unique_ptr<Aliaser> New();

}  // namespace farrowlink::client::host
