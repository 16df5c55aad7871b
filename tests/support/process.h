// Test support: run the real executable as a child process, watch its output, and always
// end it when the test ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace farrowlink::testing {

// A TCP port on 127.0.0.1 that nothing listens on right now, for a child process that takes
// its port from its environment. Another process may take it before the child binds it, so a
// server in the test's own process binds port 0 instead and asks its acceptor which it got.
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

// The child's output is read continuously on a thread of the object's own, so a child that
// writes a lot never blocks on a full pipe while the test waits for something else.
class ChildProcess {
 public:
  // Starts program with args; env entries are added to (or override) this process's
  // environment; an entry with value nullopt is removed. With pipe_stdin the child reads its
  // standard input from WriteStdin; otherwise it inherits this process's.
  ChildProcess(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
               std::string working_dir = {}, bool pipe_stdin = false);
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
  // The child's process id, for reading what /proc says about it.
  int pid() const { return pid_; }

  // Writes all of data to the child's standard input (started with pipe_stdin); false on
  // timeout or when the child no longer reads it.
  bool WriteStdin(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the child's standard input.
  void CloseStdin();
  // The next whole line of standard output not returned before, without its newline;
  // nullopt on timeout or exit.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void ReadOutput();
  bool Contains(const std::string& text);
  // Waits until more output arrives, at most until deadline and never longer than a short
  // while; true when output arrived.
  bool WaitForOutputChange(std::chrono::steady_clock::time_point deadline);

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t lines_read_to_ = 0;  // offset in out_ up to which ReadLine has returned lines
  std::mutex status_mutex_;
  std::optional<int> status_;
  std::mutex mutex_;  // guards out_, err_, stop_, drained_
  std::condition_variable output_;
  bool stop_ = false;
  bool drained_ = false;  // both pipes have reached their end
  std::thread reader_;
};

// Runs a command to its end; returns {exit status, stdout, stderr}.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult RunToEnd(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {});

}  // namespace farrowlink::testing
