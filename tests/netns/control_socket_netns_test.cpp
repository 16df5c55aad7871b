// The client service's control socket against other local users, with the real executable: a
// stranger's connections cost the service nothing, a squatter at the shared /tmp path cannot keep
// a root service from starting, and a service of an ordinary user serves the users it lists from
// its own runtime directory. Each test mounts a fresh /run in its private mount namespace, so
// the machine's /run is never touched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "client/control/channel.h"
#include "support/farrowlink_binary.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/workstation.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr uid_t kNobody = 65534;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long StatusKiB(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The next line the child wrote to its report pipe, within the deadline; empty when none came.
std::string ReadLine(int fd, std::chrono::seconds timeout) {
  std::string line;
  const auto deadline = Clock::now() + timeout;
  while (!line.ends_with('\n') && Readable(fd, deadline)) {
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

// A forked child that becomes uid:gid and runs body, which reports on a pipe. The child uses
// plain system calls only: it is forked from a threaded process.
class ChildAs {
 public:
  ChildAs(uid_t uid, gid_t gid, const std::function<void(int report)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      body(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    report_ = fds[0];
  }
  ~ChildAs() {
    ::close(report_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int report() const { return report_; }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

void Report(int fd, std::string_view word, std::size_t value) {
  char line[64];
  std::memcpy(line, word.data(), word.size());
  char* end = std::to_chars(line + word.size(), line + sizeof line - 1, value).ptr;
  *end++ = '\n';
  (void)::write(fd, line, static_cast<std::size_t>(end - line));
}

// The path the service said it listens on; empty until it has said so.
std::string ListeningPath(ChildProcess& service) {
  constexpr std::string_view kListening = "✅ UNIX Socket server running at: ";
  if (!service.WaitForOutput(std::string(kListening))) return {};
  const std::string output = service.Stdout() + service.Stderr();
  const std::size_t at = output.find(kListening) + kListening.size();
  return output.substr(at, output.find('\n', at) - at);
}

// The executable with args, run as uid (and the group of the same number, no other groups).
std::vector<std::string> AsUser(uid_t uid, const std::vector<std::string>& args) {
  std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                      "--regid=" + std::to_string(uid), "--clear-groups", FARROWLINK_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// One command of the command line as another user.
CliRun RunCliAs(uid_t uid, const Env& env, const std::vector<std::string>& args) {
  ChildProcess cli(AsUser(uid, args), env);
  const auto status = cli.WaitForExit(30s);
  return {status, cli.Stdout(), cli.Stderr()};
}

class ControlSocketNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespacesReady()) GTEST_SKIP() << NamespacesUnavailableReason();
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=755,size=16m"), 0) << std::strerror(errno);
    run_mounted_ = true;
    hosts_ = std::make_unique<BindMountedFile>(HostsLine("127.0.0.1", "localhost"));
    static std::atomic<int> services{0};
    ipc_id_ = "ctlsock-" + std::to_string(::getpid()) + "-" + std::to_string(services++);
    port_ = FreePort();
    env_ = {{"FARROWLINK_IPC_ID", ipc_id_},
            {"FARROWLINK_SERVICE_LISTENER_PORT", std::to_string(port_)},
            {"FARROWLINK_SERVICE_HOSTS_FILE", std::nullopt},
            {"FARROWLINK_SERVICE_ALLOWED_UIDS", std::nullopt},
            {"SUDO_UID", std::nullopt}};
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(TmpPath(), ignored);
    hosts_.reset();
    if (run_mounted_) ::umount2("/run", MNT_DETACH);
  }

  std::string RunPath() const { return "/run/farrowlink/farrowlink_" + ipc_id_ + ".sock"; }
  std::string TmpPath() const { return "/tmp/farrowlink_" + ipc_id_ + ".sock"; }

  bool run_mounted_ = false;
  std::unique_ptr<BindMountedFile> hosts_;
  std::string ipc_id_;
  unsigned short port_ = 0;
  Env env_;
};

// An unprivileged user opens 40 connections and sends 15 MiB on each, as fast as the service
// takes them, holding every connection open: each is answered 403 at once and closed, and the
// service's memory does not grow by the requests' size.
TEST_F(ControlSocketNetns, AStrangersConnectionsCostTheServiceNoMemory) {
  constexpr int kConnections = 40;
  constexpr std::size_t kRequest = 15 << 20;
  ClientService service(env_, port_);
  const int pid = service.process().pid();
  const long rss_before = StatusKiB(pid, "VmRSS");
  ASSERT_GT(rss_before, 0);

  const std::string payload(kRequest, 'x');  // made before the fork: the child only reads it
  const std::string path = ListeningPath(service.process());
  ASSERT_FALSE(path.empty()) << service.Output();
  ChildAs stranger(kNobody, kNobody, [&](int report) {
    int fds[kConnections];
    std::size_t sent[kConnections] = {};
    bool sending[kConnections];
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    for (int i = 0; i < kConnections; ++i) {
      fds[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sending[i] = ::connect(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Round after round, each connection sends what its socket takes, until all of the request
    // is out or the service has closed the connection.
    const auto deadline = Clock::now() + 60s;
    for (bool any = true; any && Clock::now() < deadline;) {
      any = false;
      pollfd entries[kConnections];
      for (int i = 0; i < kConnections; ++i) entries[i] = {sending[i] ? fds[i] : -1, POLLOUT, 0};
      ::poll(entries, kConnections, 1000);
      for (int i = 0; i < kConnections; ++i) {
        if (!sending[i]) continue;
        any = true;
        if (entries[i].revents == 0) continue;
        const ssize_t n = ::send(fds[i], payload.data() + sent[i], kRequest - sent[i], MSG_NOSIGNAL);
        if (n > 0) sent[i] += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN) || sent[i] == kRequest) sending[i] = false;
      }
    }
    std::size_t total = 0;
    for (std::size_t each : sent) total += each;
    Report(report, "sent ", total);
    // What came back on each, up to the close or reset.
    std::size_t refused = 0;
    const auto answers_by = Clock::now() + 45s;
    for (int fd : fds) {
      char answer[256];
      std::size_t got = 0;
      for (pollfd entry{fd, POLLIN, 0}; got < sizeof answer && Clock::now() < answers_by;) {
        if (::poll(&entry, 1, 1000) <= 0) continue;
        const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      refused += std::string_view(answer, got) == client::control::kPlainForbidden;
    }
    Report(report, "refused ", refused);
  });

  const std::string sent = ReadLine(stranger.report(), 90s);
  const long rss_after = StatusKiB(pid, "VmRSS");
  const long peak = StatusKiB(pid, "VmHWM");
  const std::string refused = ReadLine(stranger.report(), 60s);
  std::cout << "client service memory, " << kConnections << " connections x 15 MiB from uid " << kNobody
            << ": VmRSS " << rss_before / 1024 << " MiB before, " << rss_after / 1024 << " MiB after, VmHWM "
            << peak / 1024 << " MiB; stranger " << sent;
  EXPECT_EQ(refused, "refused " + std::to_string(kConnections) + "\n");
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << "KiB";
  EXPECT_LT(peak - rss_before, 16 * 1024) << "KiB";
  ASSERT_TRUE(sent.starts_with("sent ")) << sent;
  EXPECT_LT(std::stoull(sent.substr(5)), kConnections * kRequest) << "the service read whole requests";
}

// Whatever another user leaves at the shared /tmp path, a root service starts, keeps its socket
// in a runtime directory only root can write to (made, or put right), and the command line
// finds it there.
TEST_F(ControlSocketNetns, ASquatterAtTheTmpPathDoesNotStopARootService) {
  enum class Squat { kFile, kSocket, kDirectory };
  struct Case {
    const char* name;
    Squat squat;
    bool run_directory_exists;  // as nobody's, mode 0777
  } cases[] = {
      {"a file, no runtime directory yet", Squat::kFile, false},
      {"a socket, a runtime directory of nobody's", Squat::kSocket, true},
      {"a directory, a runtime directory of nobody's", Squat::kDirectory, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string squat = TmpPath();
    {
      ChildAs squatter(kNobody, kNobody, [&](int report) {
        if (c.squat == Squat::kFile) ::close(::open(squat.c_str(), O_CREAT | O_WRONLY, 0644));
        if (c.squat == Squat::kDirectory) ::mkdir(squat.c_str(), 0755);
        if (c.squat == Squat::kSocket) {
          sockaddr_un address{};
          address.sun_family = AF_UNIX;
          std::memcpy(address.sun_path, squat.data(), squat.size());
          const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
          (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        Report(report, "done ", 0);
      });
      ASSERT_EQ(ReadLine(squatter.report(), 10s), "done 0\n");
    }
    struct stat squatted{};
    ASSERT_EQ(::lstat(squat.c_str(), &squatted), 0);
    ASSERT_EQ(squatted.st_uid, kNobody);
    if (c.run_directory_exists) {
      ASSERT_EQ(::mkdir("/run/farrowlink", 0777), 0);
      ASSERT_EQ(::chmod("/run/farrowlink", 0777), 0);
      ASSERT_EQ(::chown("/run/farrowlink", kNobody, kNobody), 0);
    }

    {
      ClientService service(env_, port_);
      struct stat directory{}, socket{};
      ASSERT_EQ(::lstat("/run/farrowlink", &directory), 0);
      EXPECT_TRUE(S_ISDIR(directory.st_mode));
      EXPECT_EQ(directory.st_uid, 0u);
      EXPECT_EQ(directory.st_mode & 07777, 0755u);
      EXPECT_EQ(ListeningPath(service.process()), RunPath());
      ASSERT_EQ(::lstat(RunPath().c_str(), &socket), 0) << service.Output();
      EXPECT_TRUE(S_ISSOCK(socket.st_mode));
      EXPECT_EQ(socket.st_mode & 0777, 0666u);

      EXPECT_TRUE(CliJson(env_, {"profile", "list"}).is_array());
      // Another user reaches it too, and hears the service's refusal.
      const CliRun stranger = RunCliAs(kNobody, env_, {"profile", "list"});
      EXPECT_EQ(stranger.status, 1);
      EXPECT_TRUE(stranger.out.starts_with("Error: the client service refused this user (uid 65534)"))
          << stranger.out << stranger.err;
    }
    struct stat left{};
    ASSERT_EQ(::lstat(squat.c_str(), &left), 0) << "the root service has no business in /tmp";
    EXPECT_EQ(left.st_ino, squatted.st_ino);
    std::error_code ignored;
    std::filesystem::remove_all(squat, ignored);
    std::filesystem::remove_all("/run/farrowlink", ignored);
  }
}

// A service run by an ordinary user serves the users it lists, from the runtime directory made
// for it (as systemd's RuntimeDirectory= does). Without that directory its socket is in /tmp,
// where the other user's command line trusts nothing but root and itself.
TEST_F(ControlSocketNetns, AServiceOfAnOrdinaryUserServesItsListedUsersFromItsRuntimeDirectory) {
  constexpr uid_t kOwner = 4242, kListed = 4343, kOther = 4444;
  TempDir home;
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  const std::string hosts_file = home.Write("hosts", HostsLine("127.0.0.1", "localhost"));
  ASSERT_EQ(::chown(home.path().c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chown(hosts_file.c_str(), kOwner, kOwner), 0);
  env_["FARROWLINK_SERVICE_HOSTS_FILE"] = hosts_file;
  env_["FARROWLINK_SERVICE_ALLOWED_UIDS"] = std::to_string(kListed);

  auto start_service = [&] {
    auto service = std::make_unique<ChildProcess>(AsUser(kOwner, {"listener", "client"}), env_);
    EXPECT_TRUE(WaitForPort(port_, 15s)) << service->Stdout() << service->Stderr();
    return service;
  };

  ASSERT_EQ(::mkdir("/run/farrowlink", 0755), 0);
  ASSERT_EQ(::chown("/run/farrowlink", kOwner, kOwner), 0);
  {
    auto service = start_service();
    EXPECT_EQ(ListeningPath(*service), RunPath()) << service->Stdout() << service->Stderr();
    const CliRun listed = RunCliAs(kListed, env_, {"profile", "list"});
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_TRUE(nlohmann::json::parse(listed.out, nullptr, false).is_array()) << listed.out;
    const CliRun other = RunCliAs(kOther, env_, {"profile", "list"});
    EXPECT_EQ(other.status, 1);
    EXPECT_TRUE(other.out.starts_with("Error: the client service refused this user (uid 4444)")) << other.out;
  }

  std::filesystem::remove_all("/run/farrowlink");
  {
    auto service = start_service();
    EXPECT_EQ(ListeningPath(*service), TmpPath()) << service->Stdout() << service->Stderr();
    const CliRun listed = RunCliAs(kListed, env_, {"profile", "list"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.out, "Error: connection error: the control socket " + TmpPath() +
                              " is served by uid 4242, which is not this user (uid 4343), not root, and not the "
                              "owner of a directory only it can write to; nothing was sent to it\n")
        << listed.err;
  }
}

}  // namespace
}  // namespace farrowlink::testing
