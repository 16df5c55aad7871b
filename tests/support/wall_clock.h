// Test support: a wall clock that a test moves for the processes it starts, and for them
// alone. Linux has no namespace for CLOCK_REALTIME (time namespaces offset only the monotonic
// and boot clocks) and stepping the machine's clock would disturb everything else on it, so the
// processes are started with a small preloaded library (wall_clock_shift.c) that adds the
// shift to every reading of the wall clock; their monotonic clock is untouched, as in a real
// step of the system clock.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "support/process.h"

namespace farrowlink::testing {

class ShiftedWallClock {
 public:
  // Starts at no shift. Throws when the library cannot be built (see Unavailable).
  ShiftedWallClock();

  // Why processes cannot be given a shifted clock here (no C compiler), or nullopt.
  static std::optional<std::string> Unavailable();

  // What a child process's environment needs so its wall clock follows this one.
  std::map<std::string, std::optional<std::string>> Env() const;
  // Sets the wall clock of those processes to the real time plus shift, from their next
  // reading on (not cumulative: Set(0) brings them back).
  void Set(std::chrono::nanoseconds shift);

 private:
  TempDir dir_;
  std::string file_;
};

}  // namespace farrowlink::testing
