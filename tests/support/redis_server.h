// Test support: a real redis-server on a free loopback port, ended with the test.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace farrowlink::testing {

class RedisServer {
 public:
  explicit RedisServer(const std::string& password = {});
  unsigned short port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Runs one command with redis-cli and returns its output.
  std::string Cli(const std::string& command) const;

 private:
  unsigned short port_;
  std::string password_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace farrowlink::testing
