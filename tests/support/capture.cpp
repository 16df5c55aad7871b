/*
 * Points a descriptor at an unlinked temporary file and reads back what was written there,
 * flushing stdio at each switch and read so that buffered text lands on the right side.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace farrowlink::testing {

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  std::fflush(nullptr);
  char name[] = "/tmp/farrowlink-capture-XXXXXX";
  file_ = ::mkstemp(name);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  saved_ = ::dup(fd);
  ::dup2(file_, fd);
}

CaptureFd::~CaptureFd() {
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::close(file_);
}

std::string CaptureFd::Take() {
  std::fflush(nullptr);
  std::string out;
  char buffer[4096];
  for (;;) {
    // pread leaves alone the file position that dup2 makes the writers share, so taking output
    // never moves where they write next.
    const ssize_t n = ::pread(file_, buffer, sizeof buffer, offset_);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    offset_ += n;
  }
  return out;
}

}  // namespace farrowlink::testing
