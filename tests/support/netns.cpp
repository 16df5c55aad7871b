#include "support/netns.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lib/process/child.h"

namespace farrowlink::testing {
namespace {

bool ready = false;
std::string unavailable_reason = "EnterPrivateNamespaces was not called";

std::string Reason(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

void EnterPrivateNamespaces() {
  if (::geteuid() != 0) {
    unavailable_reason = "private network namespaces need root";
    return;
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    unavailable_reason = Reason("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    return;
  }
  // Mounts made from now on stay in this namespace instead of propagating to the machine's.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    unavailable_reason = Reason("making mounts private");
    return;
  }
  // A client service run as root keeps its control socket in /run/farrowlink: a private /run
  // keeps the tests' sockets off the machine.
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    unavailable_reason = Reason("mounting a private /run");
    return;
  }
  const auto up = process::Run("ip", {"link", "set", "lo", "up"});
  if (!up.status) {
    unavailable_reason = "ip link set lo up: " + up.status.error().text() + " " + up.err;
    return;
  }
  ready = true;
  unavailable_reason.clear();
}

bool NamespacesReady() { return ready; }
const std::string& NamespacesUnavailableReason() { return unavailable_reason; }

BindMountedFile::BindMountedFile(const std::string& contents, std::string target) : target_(std::move(target)) {
  if (!ready) throw std::logic_error("BindMountedFile outside private namespaces would change the machine");
  backing_ = dir_.Write("bound", contents);
  if (::mount(backing_.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(Reason(("bind mount over " + target_).c_str()));
}

BindMountedFile::~BindMountedFile() { ::umount2(target_.c_str(), MNT_DETACH); }

std::string BindMountedFile::Contents() const { return ReadFile(target_); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace farrowlink::testing
