/*
 * Launches redis-server as a child process and lets a test kill, restart, freeze and resume it.
 * The constructor and Start share Launch, while port_, options_ and data_ outlive each child; that
 * is how a restart keeps its address and, for a durable server, its data.
 */
#include "support/redis_server.h"

#include <signal.h>

#include <sstream>
#include <stdexcept>

#include "support/eventually.h"
#include "support/http_client.h"

namespace farrowlink::testing {

RedisServer::RedisServer(const std::string& password) : RedisServer(RedisServerOptions{.password = password}) {}

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)), port_(FreePort()) {
  if (options_.durable) data_ = std::make_unique<TempDir>();
  Launch();
}

void RedisServer::Launch() {
  std::vector<std::string> args = {"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                   "--save", "", "--daemonize", "no"};
  const std::vector<std::string> persistence =
      data_ ? std::vector<std::string>{"--dir", data_->path(), "--appendonly", "yes", "--appendfsync", "always"}
            : std::vector<std::string>{"--appendonly", "no"};
  args.insert(args.end(), persistence.begin(), persistence.end());
  if (!options_.password.empty()) {
    args.push_back("--requirepass");
    args.push_back(options_.password);
  }
  process_ = std::make_unique<ChildProcess>(args, options_.env);
  if (!WaitForPort(port_)) throw std::runtime_error("redis-server did not start: " + process_->Stdout());
}

std::string RedisServer::Cli(const std::string& command) const {
  std::vector<std::string> args = {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  if (!options_.password.empty()) {
    args.push_back("-a");
    args.push_back(options_.password);
    args.push_back("--no-auth-warning");
  }
  // Words are split on whitespace and quotes mean nothing: SET key "a b" becomes four arguments,
  // so a value with a space cannot be passed this way.
  std::istringstream words(command);
  for (std::string word; words >> word;) args.push_back(word);
  return RunToEnd(args).out;
}

void RedisServer::Stop() { process_->Kill(); }

void RedisServer::Start() {
  // Destroying the old child kills it if it still runs, which frees the port before Launch binds
  // it again.
  process_.reset();
  Launch();
  // The port opens before an append-only file is loaded; commands meanwhile answer LOADING.
  if (!Eventually([this] { return Cli("PING") == "PONG\n"; }))
    throw std::runtime_error("redis-server did not come back: " + process_->Stdout());
}

// SIGKILL also ends a stopped process, so Stop and Start work on a paused server without Resume.
void RedisServer::Pause() { ::kill(process_->pid(), SIGSTOP); }

void RedisServer::Resume() { ::kill(process_->pid(), SIGCONT); }

}  // namespace farrowlink::testing
