#include "support/wall_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace farrowlink::testing {
namespace {

struct Library {
  std::string path;
  std::string failure;
};

// Built once per test process, from the source beside this file, with the system's C compiler
// (a shared library of its own would need a build target that test processes do not have).
const Library& Built() {
  static const Library library = [] {
    static TempDir dir;
    Library built{dir.path() + "/wall_clock_shift.so", {}};
    const RunResult compiled = RunToEnd({"/bin/sh", "-c", "exec cc -shared -fPIC -O2 -o \"$0\" \"$1\"", built.path,
                                         std::string(FARROWLINK_SOURCE_DIR) + "/tests/support/wall_clock_shift.c"});
    if (compiled.status != 0) built.failure = "cannot build the wall clock library: " + compiled.out + compiled.err;
    return built;
  }();
  return library;
}

}  // namespace

std::optional<std::string> ShiftedWallClock::Unavailable() {
  if (Built().failure.empty()) return std::nullopt;
  return Built().failure;
}

ShiftedWallClock::ShiftedWallClock() : file_(dir_.path() + "/shift") {
  if (auto why = Unavailable()) throw std::runtime_error(*why);
  const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the wall clock file");
  const std::int64_t zero = 0;
  const bool written = ::pwrite(fd, &zero, sizeof zero, 0) == sizeof zero;
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write the wall clock file");
}

std::map<std::string, std::optional<std::string>> ShiftedWallClock::Env() const {
  // A sanitized build checks that its runtime comes first among the preloaded libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
  return {{"LD_PRELOAD", Built().path},
          {"FARROWLINK_TEST_WALL_CLOCK_FILE", file_},
          {"ASAN_OPTIONS", asan_options + "verify_asan_link_order=0"}};
}

void ShiftedWallClock::Set(std::chrono::nanoseconds shift) {
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
  const std::int64_t value = shift.count();
  const bool written = fd >= 0 && ::pwrite(fd, &value, sizeof value, 0) == sizeof value;
  if (fd >= 0) ::close(fd);
  if (!written) throw std::runtime_error("cannot move the wall clock");
}

}  // namespace farrowlink::testing
