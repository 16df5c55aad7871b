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
  explicit Receiver(const std::string& config_json, std::map<std::string, std::optional<std::string>> env = {});
  unsigned short port() const { return port_; }
  ChildProcess& process() { return *process_; }
  std::string config_path() const { return config_path_; }

 private:
  TempDir dir_;
  std::string config_path_;
  unsigned short port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace farrowlink::testing
