#include "client/login/secret_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/base/goformat.h"

namespace farrowlink::client::login {
namespace {

// The primary group of uid; "nogroup" when the user is unknown here.
gid_t PrimaryGroup(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_gid;
  return static_cast<gid_t>(65534);
}

// For its scope, this thread opens files with another user's filesystem ids. The ids are per
// thread, so the blocking pool's other work keeps the service's. Only root can switch; for any
// other service it does nothing (it cannot read more than its own user anyway).
class FilesystemIdentity {
 public:
  FilesystemIdentity(uid_t uid, gid_t gid) {
    if (::geteuid() != 0 || uid == 0) return;
    old_gid_ = static_cast<gid_t>(::setfsgid(gid));
    old_uid_ = static_cast<uid_t>(::setfsuid(uid));
    switched_ = true;
    // setfsuid reports the previous id even when it refuses; asking again tells.
    held_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
            static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
  }
  ~FilesystemIdentity() {
    if (!switched_) return;
    ::setfsuid(old_uid_);
    ::setfsgid(old_gid_);
  }
  FilesystemIdentity(const FilesystemIdentity&) = delete;
  FilesystemIdentity& operator=(const FilesystemIdentity&) = delete;

  // False when the switch was needed and did not take.
  bool held() const { return !switched_ || held_; }

 private:
  bool switched_ = false;
  bool held_ = false;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadSecretFile(const std::string& path, uid_t requester) {
  auto refuse = [&path](std::string_view why) { return Fail(Sprintf("client secret file %q: %s", path, why)); };
  if (path.empty() || path.front() != '/') return refuse("not an absolute path");

  int fd;
  {
    FilesystemIdentity as_requester(requester, PrimaryGroup(requester));
    if (!as_requester.held()) return refuse("cannot be read with the requesting user's rights");
    // No FIFO or device may hold the read up, and a link in the last component is not followed.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return refuse("is a symbolic link");
    return refuse(std::strerror(error));
  }
  const Descriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  if (info.st_uid != requester && info.st_uid != 0) return refuse("owned by another user");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("writable by group or others");
  // Root's supplementary groups still count while the ids are switched: a file of root's is
  // one the requester could read only when everyone may.
  if (info.st_uid == 0 && requester != 0 && (info.st_mode & S_IROTH) == 0) return refuse("owned by root");
  if (info.st_size > kMaxSecretFileBytes) return refuse("too large for a client secret");

  std::string secret;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refuse(std::strerror(errno));
    if (got == 0) break;
    secret.append(buffer, static_cast<std::size_t>(got));
    if (static_cast<long>(secret.size()) > kMaxSecretFileBytes) return refuse("too large for a client secret");
  }
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  if (secret.empty()) return refuse("empty");
  return secret;
}

}  // namespace farrowlink::client::login
