// Test support: the whole stack around a tunnel, as a user meets it, for tests that make a part
// of it fail. A real receiver ("authz" on, over a real redis-server, trusting a signing key made
// here), an OpenID provider's token endpoint that issues the user's token, TCP and UDP echo
// targets, a private /etc/hosts in the user's own spacing, and the client service and the
// command line as the processes a user runs.
//
// Needs the private namespaces of support/netns.h (the tests' main enters them): the aliases
// and hosts lines are real. The receiver can be killed, signalled and started again on the
// same port; the client service killed and started again; the targets swapped for ones the
// test controls. With several receivers they share the configuration and Redis and stand
// behind a balancer, whose address is then the profile's host, as a deployment scales out: the
// test's own RoundRobinBalancer (which a test steers connection by connection) or HAProxy with
// the configuration operators are given. The destructor removes what a failed test may have left (aliases of the
// tunnel range, the control socket's file).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/control_stub.h"
#include "support/echo_service.h"
#include "support/full_disk.h"
#include "support/haproxy.h"
#include "support/jwt_signing.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/redis_server.h"
#include "support/tcp_balancer.h"
#include "support/workstation.h"

namespace farrowlink::testing {

// The marker every hosts line of the service carries.
inline constexpr char kTunnelMarker[] = "rovazovoridorevarur.irovo";

struct StackTunnel {
  std::string hostname;
  unsigned short listen_port = 0;
  std::string transport;  // "tcp" or "udp"
  std::string friendly_name;
  std::string role = "ops";  // the user holds "ops"
  // Where the receiver relays it; 0: the echo target of its transport.
  unsigned short target_port = 0;
};

// The hash `tunnel connect --tunnelHash` takes.
std::string TunnelHashOf(const StackTunnel& tunnel);
// The service's hosts line for a tunnel on alias.
std::string TunnelHostsLine(const std::string& alias, const StackTunnel& tunnel);

struct TunnelStackOptions {
  // What /etc/hosts holds before the service runs.
  std::string hosts_before = "127.0.0.1\tlocalhost\n";
  std::vector<StackTunnel> tunnels;
  // Added to the receiver's environment (FARROWLINK_RECEIVER_MAX_TUNNELS, say).
  Env receiver_env;
  // Receivers with the same configuration; more than one stand behind a balancer.
  std::size_t receivers = 1;
  // Which balancer: the test's own, or HAProxy (up to three receivers).
  enum class Balancer { kRoundRobin, kHaproxy } balancer = Balancer::kRoundRobin;
};

class TunnelStack {
 public:
  // Starts everything but the client service. Call inside the private namespaces only.
  explicit TunnelStack(TunnelStackOptions options);
  ~TunnelStack();
  TunnelStack(const TunnelStack&) = delete;
  TunnelStack& operator=(const TunnelStack&) = delete;

  // --- the receiver (the first one when there are several; which: its number)
  Receiver& receiver(std::size_t which = 0) { return *receivers_.at(which); }
  // The balancer before several receivers; null for one, or for the other kind.
  RoundRobinBalancer* balancer() { return balancer_.get(); }
  Haproxy* haproxy() { return haproxy_.get(); }
  // "127.0.0.1:<port>": the profile's host name (the balancer's, when there is one).
  std::string ReceiverHost() const;
  // SIGKILL, and waits until it is gone.
  void KillReceiver(std::size_t which = 0);
  // A new receiver process on the same port and configuration (the one before must be gone).
  void RestartReceiver(std::size_t which = 0);
  // The receiver's output so far (standard output and error).
  std::string ReceiverOutput(std::size_t which = 0);
  // Tunnel websockets open at the receiver's port, counted by the kernel (established TCP
  // connections whose local port is the receiver's): what a receiver holds for tunnels.
  int ReceiverConnections(std::size_t which = 0) const;

  // --- the workstation
  // Starts the client service (one at a time); extra entries are added to its environment.
  ClientService& StartService(const Env& extra = {});
  ClientService& service() { return *service_; }
  bool HasService() const { return service_ != nullptr; }
  // SIGKILL, and waits until it is gone; its hosts lines and aliases stay behind.
  void KillService();
  std::string ServiceOutput() { return service_ ? service_->Output() : std::string(); }
  // The environment the service and the command line share.
  const Env& env() const { return env_; }

  CliRun Cli(std::vector<std::string> args) { return RunCli(env_, std::move(args)); }
  nlohmann::json CliJson(std::vector<std::string> args) { return farrowlink::testing::CliJson(env_, std::move(args)); }

  // `profile add` for the receiver, then `profile get` with client credentials: the profile's
  // hash, or empty after a test failure.
  std::string AddProfileAndLogIn(const std::string& label = "stack");
  // `tunnel connect` / `tunnel disconnect` of one tunnel of the profile.
  CliRun Tunnel(const std::string& verb, const std::string& profile_hash, const StackTunnel& tunnel);
  // `tunnel connect` that must succeed; the tunnel's alias (empty after a test failure).
  std::string Connect(const std::string& profile_hash, const StackTunnel& tunnel);
  // The tunnel's record in `status -o json`; null when it is not there.
  nlohmann::json StatusOf(const StackTunnel& tunnel);

  // --- around
  const EchoServices& echo() const { return echo_; }
  BindMountedFile& hosts() { return *hosts_; }
  RedisServer& redis() { return *redis_; }
  const TempDir& dir() const { return dir_; }
  // The token the provider issues (the user's, with the role "ops", for 10 minutes).
  std::string Token() const;
  void SetToken(std::string token);

 private:
  std::string ReceiverConfig() const;

  TunnelStackOptions options_;
  TempDir dir_;
  EchoServices echo_;
  jwt::Pkey signing_key_;
  std::string key_file_;
  std::unique_ptr<BindMountedFile> hosts_;
  std::unique_ptr<RedisServer> redis_;
  std::vector<std::unique_ptr<Receiver>> receivers_;
  std::unique_ptr<RoundRobinBalancer> balancer_;
  std::unique_ptr<Haproxy> haproxy_;
  std::unique_ptr<HttpStub> oidc_;
  std::unique_ptr<ClientService> service_;
  mutable std::mutex token_mutex_;
  std::string token_;  // guarded by token_mutex_
  std::string ipc_id_;
  unsigned short listen_port_ = 0;
  Env env_;
};

// --- what a program on the workstation does and sees

// A UDP program that sends payload to host:port by name, again every two seconds until an
// answer comes (the tunnel's websocket may not be up yet) or timeout passes; the answer, or
// empty.
std::string UdpExchangeByName(const std::string& host, unsigned short port, const std::string& payload,
                              std::chrono::milliseconds timeout = std::chrono::seconds(15));

// What the C library's resolver makes of name (through /etc/hosts); empty when it knows none.
std::string ResolvedAddress(const std::string& name);

// A program's TCP connection through a tunnel, by address, kept open for as long as the test
// wants it.
class LocalConnection {
 public:
  LocalConnection(const std::string& address, unsigned short port);
  ~LocalConnection();
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends payload and reads as many bytes back (an echo), within timeout; what came back.
  std::string Exchange(const std::string& payload, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Writes what the socket takes without waiting; the bytes taken.
  std::size_t WriteSome(std::size_t bytes);
  // How the connection ended, once the other side has ended it within timeout: "closed" (an
  // orderly end of stream) or "reset" (or another error's text); nullopt while it stays open.
  // Bytes that arrive meanwhile are read and dropped; a timeout of 0 only looks.
  std::optional<std::string> WaitForEnd(std::chrono::milliseconds timeout);
  // Reads until bytes have come, the other side ends, or timeout passes; what came.
  std::string Read(std::size_t bytes, std::chrono::milliseconds timeout);
  // The bytes WaitForEnd has read and dropped so far.
  std::size_t dropped() const { return dropped_; }

 private:
  int fd_ = -1;
  std::size_t dropped_ = 0;
};

// The resident set of a process in KiB, from /proc; 0 when it cannot be read.
long ResidentKiB(int pid);
// How many descriptors a process holds open, from /proc; -1 when it cannot be read.
int OpenDescriptors(int pid);

// A TCP echo target on a port of 127.0.0.1 chosen beforehand, so that a target can go away and
// come back where the receiver's configuration points. Serves on a thread of its own until
// destroyed; its connections end with it.
class TcpEchoOnPort {
 public:
  explicit TcpEchoOnPort(unsigned short port);
  ~TcpEchoOnPort();
  TcpEchoOnPort(const TcpEchoOnPort&) = delete;
  TcpEchoOnPort& operator=(const TcpEchoOnPort&) = delete;

 private:
  struct Serving;
  std::unique_ptr<Serving> serving_;
};

// A TCP target on a port of 127.0.0.1 chosen beforehand that answers the first bytes of each
// connection with an endless stream (a download, a query's long result) until the connection
// ends: a count, 0, 1, 2, ... each in 8 bytes, little-endian, so that a reader can tell a byte
// lost, repeated or out of place (StreamMiscount). Serves on a thread of its own until destroyed.
class TcpStreamOnPort {
 public:
  explicit TcpStreamOnPort(unsigned short port);
  ~TcpStreamOnPort();
  TcpStreamOnPort(const TcpStreamOnPort&) = delete;
  TcpStreamOnPort& operator=(const TcpStreamOnPort&) = delete;

 private:
  struct Serving;
  std::unique_ptr<Serving> serving_;
};

// Where bytes, read from a TcpStreamOnPort's stream at position, first differ from the count;
// nullopt when they do not.
std::optional<std::uint64_t> StreamMiscount(std::string_view bytes, std::uint64_t position);

// Runs fn and measures how long it took.
template <class Fn>
std::chrono::milliseconds Timed(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace farrowlink::testing
