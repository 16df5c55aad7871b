// Test support: the workstation side as the user runs it — the client service (`listener
// client`) in a process of its own and the command line, one process per command — and the
// small waits that tests of it need.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/process.h"

namespace farrowlink::testing {

using Env = std::map<std::string, std::optional<std::string>>;

// A process's open files limit, as LimitNOFILE=<soft>:<hard> of a unit sets it.
struct OpenFilesLimit {
  unsigned soft;
  unsigned hard;
};

// The client service, started through sh, which prints its process id and then becomes the
// service, so that the test can signal it. The constructor returns once the service's loopback
// server listens on listen_port (the hosts file is cleaned and the control socket is up by then).
// It keeps no spare websockets unless env asks for them (FARROWLINK_SERVICE_SPARE_WEBSOCKETS):
// tests of everything else count the receiver's connections and the service's descriptors.
// With open_files it starts under that limit instead of this process's.
class ClientService {
 public:
  ClientService(const Env& env, unsigned short listen_port, std::optional<OpenFilesLimit> open_files = std::nullopt);
  // What the service said is the first thing to read when a step has failed.
  ~ClientService();
  ClientService(const ClientService&) = delete;
  ClientService& operator=(const ClientService&) = delete;

  void Signal(int signal);
  ChildProcess& process() { return process_; }
  std::string Output() { return process_.Stdout() + process_.Stderr(); }

 private:
  ChildProcess process_;
  int pid_ = -1;
};

// `profile get` of a browser login whose "browser" only writes the hand-off URL down, so that
// the login stays pending until the test completes it (or forges its return). The constructor
// returns once the URL is written, or after 10 s with an empty url().
class PendingBrowserLogin {
 public:
  PendingBrowserLogin(const Env& env, const std::string& profile_hash, int timeout_seconds);
  PendingBrowserLogin(const PendingBrowserLogin&) = delete;
  PendingBrowserLogin& operator=(const PendingBrowserLogin&) = delete;

  const std::string& url() const { return url_; }
  // The `profile get` process, still waiting for the login.
  ChildProcess& command() { return command_; }

 private:
  TempDir dir_;
  std::string recorder_;
  ChildProcess command_;
  std::string url_;
};

struct CliRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// One command of the command line (args without the program), ended after 30 s at most.
CliRun RunCli(const Env& env, std::vector<std::string> args);

// A command that must succeed and print JSON; null (after a test failure) when it does not.
nlohmann::json CliJson(const Env& env, std::vector<std::string> args);

// Waits until fd can be read, at most until deadline.
bool Readable(int fd, std::chrono::steady_clock::time_point deadline);

// One address line of a hosts file as the service's hosts-file editor writes it.
std::string HostsLine(const std::string& address, const std::string& names);

// `ip -brief addr show lo`: the loop-back interface's addresses, and whether alias is one of them.
std::string LoopbackAddresses();
bool HasAlias(const std::string& alias);

// A program on the workstation that connects to host:port by name (through /etc/hosts) and
// sends payload; what comes back within 15 s (an echo service answers with the same bytes), or
// the step that failed.
std::string TcpExchangeByName(const std::string& host, unsigned short port, const std::string& payload);

}  // namespace farrowlink::testing
