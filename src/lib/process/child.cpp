#include "lib/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "lib/base/duration_text.h"
#include "lib/base/env.h"
#include "lib/base/goformat.h"

extern char** environ;

namespace farrowlink::process {
namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close-on-exec: the child gets only the copies its spawn actions place on 1 and 2,
// and children started at the same time by other threads get none.
Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Sprintf("pipe: %s", std::strerror(errno)));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool IsExecutableFile(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return Sprintf("signal %d", signal);
  }
}

Status WaitStatusToStatus(int wait_status) {
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 0) return {};
    return Fail(Sprintf("exit status %d", WEXITSTATUS(wait_status)));
  }
  if (WIFSIGNALED(wait_status)) return Fail("signal: " + SignalName(WTERMSIG(wait_status)));
  return Fail(Sprintf("wait status %d", wait_status));
}

// Reads both pipes until both reach end of file or the deadline passes; false at the deadline.
// Polling both keeps a child that fills one pipe while we would wait on the other from
// blocking forever.
bool ReadBoth(Pipe& out, Pipe& err, Outcome& outcome, std::chrono::steady_clock::time_point deadline) {
  char buffer[65536];
  UniqueFd* fds[2] = {&out.read, &err.read};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  while (*fds[0] || *fds[1]) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd polled[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!*fds[i]) continue;
      polled[count] = {fds[i]->get(), POLLIN, 0};
      which[count++] = i;
    }
    const int ready = ::poll(polled, count, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;  // cannot watch the pipes any more: treat like an expired deadline
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      const int i = which[k];
      const ssize_t n = ::read(fds[i]->get(), buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i]->Close();
        continue;
      }
      std::string& sink = *sinks[i];
      const std::size_t room = kMaxCapture - std::min(kMaxCapture, sink.size());
      sink.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  return true;
}

int Reap(pid_t pid) {
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return wait_status;
}

// Spawn attributes and file actions owned for the length of one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

  // The child keeps only its three standard streams: sockets are opened without close-on-exec,
  // and a child that outlives its wait (or hangs) must not hold our listeners open with it.
  void CloseInheritedDescriptors() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#endif
  }

  // The child starts with no blocked signals and default handlers, whatever this process has
  // set up for its own signal handling; in its own process group when asked.
  void ResetSignals(bool own_process_group = false) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_process_group) {
      ::posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attr_, flags);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The argument vector of one start: the program's name as given, then args, then null.
class Argv {
 public:
  Argv(std::string_view program, const std::vector<std::string>& args) : argv0_(program) {
    pointers_.reserve(args.size() + 2);
    pointers_.push_back(argv0_.data());
    for (const std::string& arg : args) pointers_.push_back(const_cast<char*>(arg.c_str()));
    pointers_.push_back(nullptr);
  }
  char* const* data() { return pointers_.data(); }

 private:
  std::string argv0_;
  std::vector<char*> pointers_;
};

}  // namespace

Result<std::string> FindOnPath(std::string_view name) {
  const auto not_found = [&] { return Fail(Sprintf("exec: %q: executable file not found in $PATH", name)); };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return Fail(Sprintf("exec: %q: stat %s: %s", name, name, std::strerror(errno)));
    if (!IsExecutableFile(path)) return Fail(Sprintf("exec: %q: permission denied", name));
    return path;
  }
  const std::string search = env::Lookup("PATH").value_or("");
  std::string_view folders = search;
  while (true) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // Empty and relative entries would run whatever lies in the current folder: skipped.
    if (!folder.empty() && folder.front() == '/') {
      std::string path(folder);
      path += '/';
      path += name;
      if (IsExecutableFile(path)) return path;
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return not_found();
}

Outcome Run(std::string_view program, const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  const auto ends_at = std::chrono::steady_clock::now() + deadline;
  Outcome outcome;
  auto path = FindOnPath(program);
  if (!path) {
    outcome.status = Fail(path.error());
    return outcome;
  }
  auto out = MakePipe();
  if (!out) {
    outcome.status = Fail(out.error());
    return outcome;
  }
  auto err = MakePipe();
  if (!err) {
    outcome.status = Fail(err.error());
    return outcome;
  }

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(setup.actions(), out->write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(setup.actions(), err->write.get(), STDERR_FILENO);
  setup.CloseInheritedDescriptors();
  setup.ResetSignals();

  Argv argv(program, args);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  // Our copies of the write ends go now, so that end of file arrives when the child's do.
  out->write.Close();
  err->write.Close();
  if (spawned != 0) {
    outcome.status = Fail(Sprintf("fork/exec %s: %s", *path, std::strerror(spawned)));
    return outcome;
  }

  const bool finished = ReadBoth(*out, *err, outcome, ends_at);
  if (!finished) ::kill(pid, SIGKILL);
  // The child is reaped on every path; after SIGKILL this returns at once.
  const Status exited = WaitStatusToStatus(Reap(pid));
  if (finished) {
    outcome.status = exited;
  } else {
    const Error cause = exited ? Error("exit status 0") : exited.error();
    outcome.status = Fail(Error::Wrap(Sprintf("deadline of %s exceeded", DurationText(deadline)), cause));
  }
  return outcome;
}

Status StartAndWait(std::string_view program, const std::vector<std::string>& args, std::chrono::milliseconds wait) {
  auto path = FindOnPath(program);
  if (!path) return Fail(path.error());

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  setup.ResetSignals(/*own_process_group=*/true);
  setup.CloseInheritedDescriptors();

  Argv argv(program, args);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (spawned != 0) return Fail(Sprintf("fork/exec %s: %s", *path, std::strerror(spawned)));

  // The reaper thread owns the child from here: it waits for it however long it runs, and
  // the caller stops listening after `wait`.
  auto exit_status = std::make_shared<std::promise<int>>();
  std::future<int> exited = exit_status->get_future();
  std::thread([pid, exit_status] { exit_status->set_value(Reap(pid)); }).detach();
  if (exited.wait_for(wait) != std::future_status::ready) return {};
  return WaitStatusToStatus(exited.get());
}

}  // namespace farrowlink::process
