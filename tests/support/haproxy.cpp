/*
 * Runs an haproxy process on the source tree's configuration, passing addresses in through
 * environment variables, and reads its state over a unix socket. The constructor starts the
 * process, waits for its port, puts unused servers into maintenance and returns once the used ones
 * have passed a health check. After that each query is a fresh connection made by Command:
 * ServerStats turns the CSV answer into rows, from which Status and Figure pick one field.
 */
#include "support/haproxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/eventually.h"
#include "support/http_client.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;

const std::string kConfig = std::string(FARROWLINK_SOURCE_DIR) + "/deploy/haproxy/haproxy.cfg";
// Paired by index with ServerNames(): the constructor uses one i for both, so the two lists must
// keep the same order and length.
const char* const kServerVariables[] = {"FARROWLINK_RECEIVER_A", "FARROWLINK_RECEIVER_B", "FARROWLINK_RECEIVER_C"};

std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  // Empty fields between commas are kept, so positions still match the heading; a trailing comma
  // adds none: "a,,b," gives "a", "" and "b".
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  return fields;
}

}  // namespace

const std::vector<std::string>& Haproxy::ServerNames() {
  static const std::vector<std::string> names = {"receiver-a", "receiver-b", "receiver-c"};
  return names;
}

bool Haproxy::Installed() { return std::filesystem::exists(kBinary); }

Haproxy::Haproxy(std::vector<unsigned short> receiver_ports)
    : socket_path_(dir_.path() + "/haproxy.sock"), port_(FreePort()) {
  if (receiver_ports.empty() || receiver_ports.size() > ServerNames().size())
    throw std::invalid_argument("the configuration has three servers");
  std::map<std::string, std::optional<std::string>> env = {
      {"FARROWLINK_HAPROXY_BIND", "127.0.0.1:" + std::to_string(port_)},
      {"FARROWLINK_HAPROXY_STATS", socket_path_},
      {"FARROWLINK_HAPROXY_LOG", "stdout"}};
  // A port that nothing listens on, for the servers left unused.
  const unsigned short closed = FreePort();
  // With two receiver ports, servers 0 and 1 get them and server 2 gets the closed port, so every
  // variable is set.
  for (std::size_t i = 0; i < ServerNames().size(); ++i)
    env[kServerVariables[i]] = "127.0.0.1:" + std::to_string(i < receiver_ports.size() ? receiver_ports[i] : closed);
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{kBinary, "-db", "-f", kConfig}, env);
  if (!WaitForPort(port_, 10s))
    throw std::runtime_error("haproxy did not listen: " + process_->Stdout() + process_->Stderr());
  // Commands need the running process, hence after the port wait. Maintenance takes the unused
  // servers out of rotation.
  for (std::size_t i = receiver_ports.size(); i < ServerNames().size(); ++i)
    Command("set server " + std::string(kBackend) + "/" + ServerNames()[i] + " state maint");
  // A server starts UP before its first check; wait for the check itself to have passed.
  for (std::size_t i = 0; i < receiver_ports.size(); ++i)
    if (!Eventually([&] { return Status(i) == "UP" && ServerStats()[ServerNames()[i]]["check_status"] == "L7OK"; },
                    10s))
      throw std::runtime_error("haproxy's check of " + ServerNames()[i] + " did not pass: " + Command("show stat") +
                               process_->Stdout() + process_->Stderr());
}

std::string Haproxy::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Haproxy::Command(const std::string& command) const {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the limit of one byte less than the array keep the path terminated.
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string answer;
  const std::string line = command + "\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    // The API answers one command and closes the connection.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    char buffer[8192];
    for (;;) {
      // Recomputed each round, so the 5 s bound the whole answer and not each piece. When they run
      // out, whatever has arrived is returned; a failed connect or send gives an empty string.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

std::map<std::string, std::map<std::string, std::string>> Haproxy::ServerStats() const {
  std::istringstream in(Command("show stat"));
  std::string line;
  // An empty or unexpected answer becomes an empty map, which a polling caller sees as "not yet"
  // and asks again.
  if (!std::getline(in, line) || !line.starts_with("# ")) return {};
  const std::vector<std::string> heading = SplitCsv(line.substr(2));
  std::map<std::string, std::map<std::string, std::string>> rows;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = SplitCsv(line);
    // Keeps this backend's server rows only; the row named BACKEND holds its totals.
    if (fields.size() < 2 || fields[0] != kBackend || fields[1] == "BACKEND") continue;
    auto& row = rows[fields[1]];
    for (std::size_t i = 0; i < fields.size() && i < heading.size(); ++i) row[heading[i]] = fields[i];
  }
  return rows;
}

std::string Haproxy::Status(std::size_t server) const {
  auto rows = ServerStats();
  // rows is a local copy, so a missing server or column reads as an empty string, while an index
  // out of range throws from at().
  return rows[ServerNames().at(server)]["status"];
}

long Haproxy::Figure(std::size_t server, const std::string& field) const {
  auto rows = ServerStats();
  const std::string& value = rows[ServerNames().at(server)][field];
  // An absent or blank figure counts as 0; text that does not start with a number makes stol
  // throw.
  return value.empty() ? 0 : std::stol(value);
}

}  // namespace farrowlink::testing
