// The one child-process runner of the product: the loopback-alias tools, ioreg and the browser
// opener.
//
// A program is found on the search path and started with its arguments one by one, with no
// shell in between, standard input from /dev/null and the parent's environment. Both output
// streams are captured in full (the caller decides what to show), and the child runs under a
// deadline: when it expires the child is killed and reaped, and the error says so. Every
// descriptor is closed and every child reaped on every path.
//
// Run blocks the calling thread until the child ends; callers on I/O threads go through
// async::RunBlocking.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace farrowlink::process {

inline constexpr std::chrono::milliseconds kDefaultDeadline = std::chrono::seconds(30);

// Output beyond this much per stream is read and dropped, so that a runaway child can neither
// block on a full pipe nor fill our memory.
inline constexpr std::size_t kMaxCapture = 16 * 1024 * 1024;

// The path under which a shell would run name: name itself when it holds a "/" (and is an
// executable file), otherwise the first executable file of that name in a folder of $PATH.
// Empty and relative entries of $PATH are skipped: they would run whatever lies in the
// current folder. Error: exec: "NAME": executable file not found in $PATH
[[nodiscard]] Result<std::string> FindOnPath(std::string_view name);

struct Outcome {
  std::string out;  // everything the child wrote to standard output
  std::string err;  // everything the child wrote to standard error
  // Success only when the child started and exited with status 0. Otherwise the lookup error,
  // "fork/exec PATH: REASON", "exit status N", "signal: NAME", or for an expired deadline
  // "deadline of 30s exceeded: signal: killed".
  Status status;
};

// Runs program with args to its end (or to the deadline).
[[nodiscard]] Outcome Run(std::string_view program, const std::vector<std::string>& args,
                          std::chrono::milliseconds deadline = kDefaultDeadline);

// Starts program with args (no shell, standard streams on /dev/null, a process group of its
// own so that the caller's Ctrl-C does not reach it) and waits up to `wait` for it to end.
// For launchers that normally return at once but may instead run on (a browser started by
// its own command): a child still running when `wait` is over is left to run, reaped by a
// background thread when it ends, and counts as success. Errors as for Run.
[[nodiscard]] Status StartAndWait(std::string_view program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds wait);

}  // namespace farrowlink::process
