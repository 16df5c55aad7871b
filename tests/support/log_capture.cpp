/*
 * Points the standard output descriptor at an unlinked temporary file and reads that file back to
 * search for log lines. The constructor saves the old descriptor and log level, and the destructor
 * puts both back. Each query rereads the file from its start.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "lib/log/log.h"
#include "support/eventually.h"

namespace farrowlink::testing {

LogCapture::LogCapture() {
  char path[] = "/tmp/farrowlink-log-XXXXXX";
  file_ = ::mkstemp(path);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(path);
  // Text buffered before the capture has to go to the old output, not into the file.
  std::fflush(stdout);
  saved_stdout_ = ::dup(STDOUT_FILENO);
  ::dup2(file_, STDOUT_FILENO);
  saved_level_ = log::CurrentLogLevel();
  log::SetLogLevel(log::kDebug);
}

LogCapture::~LogCapture() {
  log::SetLogLevel(saved_level_);
  // Flushed while the descriptor still points at the file, so the last captured lines land there.
  std::fflush(stdout);
  ::dup2(saved_stdout_, STDOUT_FILENO);
  ::close(saved_stdout_);
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- captured log ---\n%s--- end ---\n", Text().c_str());
  ::close(file_);
}

std::string LogCapture::Text() const {
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    // Reads at an explicit offset, because moving the file position shared with standard output
    // would misplace later writes.
    const ssize_t n = ::pread(file_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

std::size_t LogCapture::CountLines(std::string_view text) const {
  const std::string all = Text();
  std::size_t count = 0, start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    // A last line without its newline counts too.
    if (end == std::string::npos) end = all.size();
    if (std::string_view(all).substr(start, end - start).find(text) != std::string_view::npos) ++count;
    start = end + 1;
  }
  return count;
}

bool LogCapture::WaitForLines(std::string_view text, std::size_t count, std::chrono::milliseconds timeout) const {
  // Polling a file: there is nothing to block on.
  return static_cast<bool>(Eventually([&] { return CountLines(text) >= count; }, timeout));
}

}  // namespace farrowlink::testing
