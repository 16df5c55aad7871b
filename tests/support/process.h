// Test support: run the real executable as a child process, watch its output, and always
// end it when the test ends.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace farrowlink::testing {

// A TCP port on 127.0.0.1 that nothing listens on right now.
unsigned short FreePort();

// A fresh folder under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

class ChildProcess {
 public:
  // Starts program with args; env entries are added to (or override) this process's
  // environment; an entry with value nullopt is removed.
  ChildProcess(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
               std::string working_dir = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Everything the child has written so far.
  std::string Stdout();
  std::string Stderr();

  // Waits until the combined output contains text; false on timeout or exit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the exit status; nullopt on timeout.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Running();
  void Kill();

 private:
  void Drain();
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// Runs a command to its end; returns {exit status, stdout, stderr}.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult RunToEnd(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {});

}  // namespace farrowlink::testing
