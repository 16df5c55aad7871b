#include "support/redis_server.h"

#include <sstream>
#include <stdexcept>

#include "support/http_client.h"

namespace farrowlink::testing {

RedisServer::RedisServer(const std::string& password) : port_(FreePort()), password_(password) {
  std::vector<std::string> args = {"/usr/bin/redis-server", "--port",     std::to_string(port_), "--bind", "127.0.0.1",
                                   "--save",                "",           "--appendonly",        "no",     "--daemonize",
                                   "no"};
  if (!password.empty()) {
    args.push_back("--requirepass");
    args.push_back(password);
  }
  process_ = std::make_unique<ChildProcess>(args);
  if (!WaitForPort(port_)) throw std::runtime_error("redis-server did not start: " + process_->Stdout());
}

std::string RedisServer::Cli(const std::string& command) const {
  std::vector<std::string> args = {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  if (!password_.empty()) {
    args.push_back("-a");
    args.push_back(password_);
    args.push_back("--no-auth-warning");
  }
  std::istringstream words(command);
  for (std::string word; words >> word;) args.push_back(word);
  return RunToEnd(args).out;
}

}  // namespace farrowlink::testing
