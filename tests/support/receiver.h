// Test support: the real receiver on a free port with a configuration of the test's making.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace farrowlink::testing {

class Receiver {
 public:
  // port 0 takes a free one; another port starts the receiver there (a restart "on the same
  // address" after the one before has gone). The constructor returns once the port accepts.
  explicit Receiver(const std::string& config_json, std::map<std::string, std::optional<std::string>> env = {},
                    unsigned short port = 0);
  unsigned short port() const { return port_; }
  ChildProcess& process() { return *process_; }
  std::string config_path() const { return config_path_; }

  // Sends signal to the receiver's process (SIGSTOP and SIGCONT stall and resume it).
  void Signal(int signal);

 private:
  TempDir dir_;
  std::string config_path_;
  unsigned short port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace farrowlink::testing
