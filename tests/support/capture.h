// Test support: captures what the process writes to one of its standard streams.
#pragma once

#include <string>

namespace farrowlink::testing {

class CaptureFd {
 public:
  explicit CaptureFd(int fd);  // from now on, writes to fd land in a temporary file
  ~CaptureFd();                // restores the stream
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Everything written since the capture began (or since the last Take).
  std::string Take();

 private:
  int fd_;
  int saved_;
  int file_;
  long offset_ = 0;
};

}  // namespace farrowlink::testing
