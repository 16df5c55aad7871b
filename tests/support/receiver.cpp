/*
 * Runs the receiver executable on a configuration written to a temporary folder. Since dir_ is
 * declared before process_, destruction ends the child before the folder is removed.
 */
#include "support/receiver.h"

#include <signal.h>

#include <stdexcept>

#include "support/farrowlink_binary.h"
#include "support/http_client.h"

namespace farrowlink::testing {

Receiver::Receiver(const std::string& config_json, std::map<std::string, std::optional<std::string>> env,
                   unsigned short port)
    : config_path_(dir_.Write("config.json", config_json)), port_(port != 0 ? port : FreePort()) {
  env["FARROWLINK_RECEIVER_CONFIG_FILEPATH"] = config_path_;
  env["FARROWLINK_RECEIVER_PORT"] = std::to_string(port_);
  // Keeps a DEBUG value of the surrounding shell from reaching the receiver unless the test sets
  // one.
  if (!env.contains("DEBUG")) env["DEBUG"] = std::nullopt;
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{FARROWLINK_BINARY, "listener", "receiver"}, env);
  if (!WaitForPort(port_))
    throw std::runtime_error("receiver did not start: " + process_->Stdout() + process_->Stderr());
}

void Receiver::Signal(int signal) {
  // Once Running has reaped the child, its process id may belong to another process.
  if (process_->Running()) ::kill(process_->pid(), signal);
}

}  // namespace farrowlink::testing
