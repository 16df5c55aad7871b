// What the fuzz targets share: the input as text, quiet logging, and how a broken property is
// reported (an abort, which both libFuzzer and the replay driver record as a crash).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace farrowlink::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The code under test logs to standard output on every request; at fuzzing speed that would be
// all the run does. libFuzzer and the replay driver report on standard error.
inline void SilenceStandardOutput() {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

[[noreturn]] inline void Broken(const char* property) {
  std::fprintf(stderr, "fuzz: property broken: %s\n", property);
  std::abort();
}

}  // namespace farrowlink::fuzz
