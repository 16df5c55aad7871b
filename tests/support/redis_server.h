// Test support: a real redis-server on a free loopback port, ended with the test. A test may
// take it down and bring it back on the same port, the ways a production Redis fails: killed
// (connections reset, new ones refused) or frozen (connections accepted, nothing answered).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace farrowlink::testing {

struct RedisServerOptions {
  std::string password;
  // Every write reaches the disk before it is answered (append-only file, fsync always), so a
  // server killed and started again comes back with what it held, like a Redis deployed with
  // persistence. Otherwise it starts empty every time.
  bool durable = false;
  // Added to the server's environment (a shifted wall clock, say).
  std::map<std::string, std::optional<std::string>> env;
};

class RedisServer {
 public:
  explicit RedisServer(const std::string& password = {});
  explicit RedisServer(RedisServerOptions options);
  unsigned short port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Runs one command with redis-cli and returns its output.
  std::string Cli(const std::string& command) const;

  // Kills the server (SIGKILL) and waits for it to be gone.
  void Stop();
  // Starts it again on the same port; returns once it answers commands (its data loaded).
  void Start();
  // Freezes the server (SIGSTOP): the kernel still completes connections, no command is
  // answered. Resume (SIGCONT) lets it go on where it stopped.
  void Pause();
  void Resume();

 private:
  void Launch();

  RedisServerOptions options_;
  unsigned short port_;
  std::unique_ptr<TempDir> data_;  // durable servers only
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace farrowlink::testing
