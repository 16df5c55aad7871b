// Test support: Debian's HAProxy (/usr/sbin/haproxy) in front of receivers, run with
// deploy/haproxy/haproxy.cfg exactly as operators get it. Only the variables the file reads are
// set: its listening address, the three receivers' addresses, the runtime API socket and the log
// (standard output). Runs in the foreground (-db) as a child process, killed when the object
// goes. Fewer than three receivers: the unused servers point at a closed port and are put in
// maintenance.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace farrowlink::testing {

class Haproxy {
 public:
  static constexpr char kBinary[] = "/usr/sbin/haproxy";
  // The backend and the server names of deploy/haproxy/haproxy.cfg, in order.
  static constexpr char kBackend[] = "farrowlink_receivers";
  static const std::vector<std::string>& ServerNames();
  static bool Installed();

  // One to three receivers, ports of 127.0.0.1, in the order of ServerNames. Returns once the
  // front accepts connections and each used server has passed its health check.
  explicit Haproxy(std::vector<unsigned short> receiver_ports);
  Haproxy(const Haproxy&) = delete;
  Haproxy& operator=(const Haproxy&) = delete;

  // "127.0.0.1:PORT": where clients connect.
  std::string host() const;
  unsigned short port() const { return port_; }
  ChildProcess& process() { return *process_; }

  // A command of the runtime API ("show stat", "show servers state", ...) and its answer.
  std::string Command(const std::string& command) const;
  // `show stat` of the receivers' backend: one row per server by name, each field by the
  // CSV heading's name ("status", "stot", "econ", "wredis", ...).
  std::map<std::string, std::map<std::string, std::string>> ServerStats() const;
  // The server's "status" field ("UP", "DOWN", "MAINT", "UP 1/2", ...); empty when unknown.
  std::string Status(std::size_t server) const;
  // A numeric field of the server's row; 0 when empty.
  long Figure(std::size_t server, const std::string& field) const;

 private:
  TempDir dir_;
  std::string socket_path_;
  unsigned short port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace farrowlink::testing
