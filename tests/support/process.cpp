#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace farrowlink::testing {

unsigned short FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "farrowlink-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& contents) const {
  const std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
  return file;
}

ChildProcess::ChildProcess(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env,
                           std::string working_dir, bool pipe_stdin) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Standard input is a socket rather than a pipe so that writing to a child that has exited
  // fails with EPIPE (send with MSG_NOSIGNAL) instead of killing the test with SIGPIPE.
  int in_pair[2] = {-1, -1};
  if (pipe_stdin && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    throw std::runtime_error("socketpair failed");
  }

  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [key, value] : env) {
    if (value) merged[key] = *value;
    else merged.erase(key);
  }
  std::vector<std::string> env_text;
  for (const auto& [key, value] : merged) env_text.push_back(key + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    if (pipe_stdin) ::dup2(in_pair[1], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // The test's own sockets (listeners, servers in process) must not live on in the child.
    ::closefrom(3);
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pipe_stdin) {
    ::close(in_pair[1]);
    in_fd_ = in_pair[0];
    ::fcntl(in_fd_, F_SETFL, O_NONBLOCK);
  }
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  reader_ = std::thread([this] { ReadOutput(); });
}

ChildProcess::~ChildProcess() {
  Kill();
  // Once the child is gone its pipes end, and the reader with them (a grandchild that kept
  // them open is the only way they would not: the reader is then told to stop).
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (reader_.joinable()) reader_.join();
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Reads both pipes for as long as the child writes them, so that a child that writes much
// never blocks on a full pipe while the test looks elsewhere.
void ChildProcess::ReadOutput() {
  bool out_open = true, err_open = true;
  char buffer[65536];
  while (out_open || err_open) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) (i == 0 ? out_open : err_open) = false;
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      output_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  drained_ = true;
  output_.notify_all();
}

bool ChildProcess::WaitForOutputChange(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const std::size_t seen = out_.size() + err_.size();
  return output_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                            [&] { return out_.size() + err_.size() != seen; });
}

std::string ChildProcess::Stdout() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::Stderr() {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ChildProcess::Contains(const std::string& text) {
  std::lock_guard lock(mutex_);
  return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Contains(text)) return true;
    if (!Running() || std::chrono::steady_clock::now() >= deadline) {
      // What the child wrote just before it ended may still be in the pipe.
      WaitForOutputChange(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      return Contains(text);
    }
    WaitForOutputChange(deadline);
  }
}

bool ChildProcess::Running() {
  std::lock_guard lock(status_mutex_);
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    WaitForOutputChange(deadline);
  }
  // Let the reader take the child's last words: everything up to the pipes' end, which comes
  // with the child's exit on a machine however busy. A process the child left running may hold
  // the pipes open; then a short while without new output has to do.
  std::unique_lock output_lock(mutex_);
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  if (!output_.wait_until(output_lock, settle, [this] { return drained_; })) {
    output_lock.unlock();
    while (WaitForOutputChange(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
    }
  }
  std::lock_guard status_lock(status_mutex_);
  return status_;
}

void ChildProcess::Kill() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    WaitForExit(std::chrono::seconds(5));
  }
}

bool ChildProcess::WriteStdin(std::string_view data, std::chrono::milliseconds timeout) {
  if (in_fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    const ssize_t n = ::send(in_fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd fds[1] = {{in_fd_, POLLOUT, 0}};
    ::poll(fds, 1, 20);
  }
  return true;
}

void ChildProcess::CloseStdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before looking, so that a child that has exited has nothing left unread.
    const bool running = Running();
    if (!running) WaitForOutputChange(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    {
      std::lock_guard lock(mutex_);
      const auto end = out_.find('\n', lines_read_to_);
      if (end != std::string::npos) {
        std::string line = out_.substr(lines_read_to_, end - lines_read_to_);
        lines_read_to_ = end + 1;
        return line;
      }
    }
    if (!running || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    WaitForOutputChange(deadline);
  }
}

RunResult RunToEnd(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
  ChildProcess child(std::move(args), std::move(env));
  auto status = child.WaitForExit(std::chrono::seconds(30));
  return {status.value_or(-1), child.Stdout(), child.Stderr()};
}

}  // namespace farrowlink::testing
