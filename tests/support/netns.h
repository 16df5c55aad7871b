// Test support: run a test process inside private network and mount namespaces, so that tests
// may add loop-back aliases and replace /etc/hosts without changing the machine.
//
// EnterPrivateNamespaces must run before any thread starts (unshare of the mount namespace
// refuses a multi-threaded process): call it first thing in the test binary's main. Every
// child process a test starts afterwards inherits the namespaces. Where they cannot be had
// (not root, unshare refused, no `ip` tool), tests skip with the reason:
//
//   if (!NamespacesReady()) GTEST_SKIP() << NamespacesUnavailableReason();
#pragma once

#include <string>

#include "support/process.h"

namespace farrowlink::testing {

// unshare(CLONE_NEWNET | CLONE_NEWNS), all mounts private to this process, `lo` up.
void EnterPrivateNamespaces();
bool NamespacesReady();
const std::string& NamespacesUnavailableReason();

// Bind-mounts a fresh temporary file holding contents over target (by default /etc/hosts,
// which then can no longer be renamed over, as in containers) for the object's life.
class BindMountedFile {
 public:
  explicit BindMountedFile(const std::string& contents, std::string target = "/etc/hosts");
  ~BindMountedFile();
  BindMountedFile(const BindMountedFile&) = delete;
  BindMountedFile& operator=(const BindMountedFile&) = delete;

  const std::string& target() const { return target_; }
  // The file that holds what target shows.
  const std::string& backing() const { return backing_; }
  // What target holds now.
  std::string Contents() const;

 private:
  TempDir dir_;
  std::string target_;
  std::string backing_;
};

// The network path to and from a TCP port of this namespace goes down for the object's life:
// every packet to or from port is dropped on its way out, as on a link that stays down (a
// laptop asleep, a Wi-Fi drop). No error reaches either end; TCP retransmits until the path is
// back. Made with policy routing (blackhole rules ahead of the local table), which needs no
// packet filter in the kernel. One at a time per namespace.
class PathOutage {
 public:
  explicit PathOutage(unsigned short port);
  ~PathOutage();
  PathOutage(const PathOutage&) = delete;
  PathOutage& operator=(const PathOutage&) = delete;

  // Whether the rules are in place (else the test should fail: there is no outage).
  bool active() const { return active_; }

 private:
  unsigned short port_;
  bool active_ = false;
};

// The whole text of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace farrowlink::testing
