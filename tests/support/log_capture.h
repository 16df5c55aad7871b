// Test support: captures what the process writes to standard output (the levelled log's
// channel) while the object lives, at the debug level, so tests can wait for log lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace farrowlink::testing {

class LogCapture {
 public:
  // Redirects standard output to a private file and raises the log level to DEBUG.
  LogCapture();
  // Restores standard output and the log level; replays the captured text to standard error
  // when the current test has failed, so the lines are there to read.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const;
  // How many lines written so far contain text.
  std::size_t CountLines(std::string_view text) const;
  // Waits until at least count lines contain text; false at the deadline.
  bool WaitForLines(std::string_view text, std::size_t count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  int saved_stdout_ = -1;
  int file_ = -1;
  int saved_level_ = 0;
};

}  // namespace farrowlink::testing
