#include "support/netns.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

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

namespace {

// The blackhole rules' preferences; the local table moves behind them.
constexpr const char* kOutagePrefs[] = {"10", "11"};
constexpr const char* kLocalPref = "100";

bool Ip(const std::vector<std::string>& args) { return process::Run("ip", args).status.has_value(); }

}  // namespace

PathOutage::PathOutage(unsigned short port) : port_(port) {
  const std::string p = std::to_string(port_);
  // The local table is looked up first (preference 0) unless it is moved; it is moved for good
  // within the test's namespace, which changes nothing else.
  (void)Ip({"rule", "add", "pref", kLocalPref, "table", "local"});
  (void)Ip({"rule", "del", "pref", "0"});
  active_ = Ip({"rule", "add", "pref", kOutagePrefs[0], "ipproto", "tcp", "dport", p, "blackhole"}) &&
            Ip({"rule", "add", "pref", kOutagePrefs[1], "ipproto", "tcp", "sport", p, "blackhole"});
}

PathOutage::~PathOutage() {
  for (const char* pref : kOutagePrefs) (void)Ip({"rule", "del", "pref", pref});
}

}  // namespace farrowlink::testing
