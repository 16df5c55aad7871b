/*
 * Runs a whole tunnel deployment for a test: Redis, one or more receivers, a balancer when there
 * are several, a stub identity provider, and the client service driven through its command line.
 * The constructor brings up all but the service, which StartService adds; a profile is then logged
 * in, and its hash is what the tunnel commands take. The token is shared with the provider's
 * thread and guarded by a mutex. Beside the stack stand socket probes, process counters and two
 * small TCP servers, whose counting stream StreamMiscount can check at any offset.
 */
#include "support/tunnel_stack.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/mount.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/profiles/naming.h"
#include "lib/async/spawn.h"
#include "lib/process/child.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace asio = boost::asio;

constexpr char kCookieName[] = "sess";
constexpr char kClientId[] = "workstation";
// The stub provider's token check spells out this value and the client id in form encoding, where
// a blank becomes a plus sign, so a change here must be made there too.
constexpr char kClientSecret[] = "stack client secret";

jwt::Pkey NewSigningKey() { return jwt::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// Established TCP connections in this network namespace whose local port is port, from the
// kernel's table (IPv4 and IPv6).
int EstablishedOnLocalPort(unsigned short port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // The table gives address and port in hexadecimal: a local field of 0100007F:1F90 is port
      // 8080. State 01 is an established connection; listening sockets and those in TIME_WAIT have
      // other states and are not counted.
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "01") ++count;
    }
  }
  return count;
}

}  // namespace

std::string TunnelHashOf(const StackTunnel& tunnel) {
  return client::profiles::TunnelHash(tunnel.hostname, tunnel.listen_port);
}

std::string TunnelHostsLine(const std::string& alias, const StackTunnel& tunnel) {
  return HostsLine(alias, tunnel.hostname + " " + kTunnelMarker);
}

TunnelStack::TunnelStack(TunnelStackOptions options) : options_(std::move(options)), signing_key_(NewSigningKey()) {
  // Checked before anything is touched, as the next steps bind over the hosts file and later ones
  // change the loopback interface.
  if (!NamespacesReady()) throw std::logic_error("a tunnel stack outside private namespaces would change the machine");
  hosts_ = std::make_unique<BindMountedFile>(options_.hosts_before);
  // Redis and the key file come before the receivers: ReceiverConfig reads the Redis address, and
  // each receiver is given the key file's path in its environment.
  redis_ = std::make_unique<RedisServer>();
  key_file_ = dir_.Write("signing-keys.pem", jwt::PublicPem(signing_key_.get()));
  Env receiver_env = options_.receiver_env;
  receiver_env["FARROWLINK_RECEIVER_JWT_KEYS_FILE"] = key_file_;
  std::vector<unsigned short> ports;
  // A request for zero receivers still starts one.
  for (std::size_t i = 0; i < std::max<std::size_t>(options_.receivers, 1); ++i) {
    receivers_.push_back(std::make_unique<Receiver>(ReceiverConfig(), receiver_env));
    ports.push_back(receivers_.back()->port());
  }
  // A single receiver is reached directly. The ports were collected in receiver order, so a
  // backend number in the balancer's routes is also the index into receivers_.
  if (receivers_.size() > 1) {
    if (options_.balancer == TunnelStackOptions::Balancer::kHaproxy)
      haproxy_ = std::make_unique<Haproxy>(std::move(ports));
    else
      balancer_ = std::make_unique<RoundRobinBalancer>(std::move(ports));
  }
  // Signed with the private half of the key in the key file and set before the provider starts, so
  // its first answer already has a token to give.
  SetToken(jwt::Compact({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", "stack"}},
                        {{"sub", "stack-user"},
                         {"preferred_username", "stack"},
                         {"exp", std::time(nullptr) + 600},
                         {"realm_access", {{"roles", Json::array({"ops"})}}}},
                        signing_key_.get()));
  oidc_ = std::make_unique<HttpStub>([this](const StubRequest& request) -> StubAnswer {
    if (request.path == "/.well-known/openid-configuration")
      return {200, Json{{"token_endpoint", "http://" + request.Header("host") + "/token"}}.dump()};
    // Only the start of the body is compared, so further form fields may follow, but these three
    // must come first and in this order. Token() is read at each request: a token set in mid-test
    // goes out with the next login.
    if (request.method == "POST" && request.path == "/token" &&
        request.body.starts_with("client_id=workstation&client_secret=stack+client+secret&grant_type=client_credentials"))
      return {200, Json{{"access_token", Token()}, {"token_type", "Bearer"}, {"expires_in", 600}}.dump()};
    return {401, R"({"error":"invalid_client"})"};
  });

  // The process id separates tests running side by side, the counter separates stacks within one
  // process: stack-4711-0, then stack-4711-1. The control socket's file name is built from this
  // id.
  static std::atomic<int> stacks{0};
  ipc_id_ = "stack-" + std::to_string(::getpid()) + "-" + std::to_string(stacks++);
  listen_port_ = FreePort();
  env_ = {{"FARROWLINK_IPC_ID", ipc_id_},
          {"FARROWLINK_SERVICE_LISTENER_PORT", std::to_string(listen_port_)},
          {"FARROWLINK_SERVICE_ALLOW_INSECURE_ENDPOINTS", "true"},
          {"FARROWLINK_SERVICE_COOKIE_CHECK_SECONDS", std::nullopt},
          {"FARROWLINK_SERVICE_HOSTS_FILE", std::nullopt},
          {"FARROWLINK_LOG_LEVEL", std::nullopt},
          {"BROWSER", "/bin/false"}};
}

TunnelStack::~TunnelStack() {
  // The provider's thread reads this object's members: it stops before they go.
  oidc_.reset();
  if (service_) {
    service_->process().Kill();
    service_.reset();
  }
  // The balancers go before the receivers they forward to, and after the service that connects
  // through them.
  balancer_.reset();
  haproxy_.reset();
  receivers_.clear();
  // The service leaves its control socket's file behind by design; the test does not.
  std::filesystem::remove("/run/farrowlink/farrowlink_" + ipc_id_ + ".sock");
  // A test that failed half-way must not hand its aliases to the next test of this process.
  std::istringstream words(LoopbackAddresses());
  // Each word of the listing is tried, and just those in the range of tunnel aliases are deleted.
  // The result is ignored, since this is cleanup.
  for (std::string word; words >> word;)
    if (word.starts_with("127.19.26.")) (void)process::Run("ip", {"addr", "del", word, "dev", "lo"});
}

// Builds the receiver's configuration from the options and the running Redis and echo servers, so
// those must exist first. RestartReceiver calls it again for the replacement.
std::string TunnelStack::ReceiverConfig() const {
  Json tunnels = Json::array();
  for (const StackTunnel& tunnel : options_.tunnels) {
    // Target port 0 means the stack's own echo server: the UDP one for transport udp, the TCP one
    // for any other value.
    const unsigned short target =
        tunnel.target_port != 0 ? tunnel.target_port : (tunnel.transport == "udp" ? echo_.udp_port() : echo_.tcp_port());
    tunnels.push_back({{"hostname", tunnel.hostname},
                       {"listenPort", tunnel.listen_port},
                       {"transport", tunnel.transport},
                       {"targetHost", "127.0.0.1"},
                       {"targetPort", target},
                       {"friendlyName", tunnel.friendly_name},
                       {"roles", Json::array({tunnel.role})}});
  }
  return Json{{"authz", true}, {"cookie", kCookieName}, {"redisHost", redis_->address()}, {"tunnels", tunnels}}.dump();
}

// The one address clients are given. The profile hash is computed from it, so with several
// receivers the profile belongs to the balancer and not to a receiver.
std::string TunnelStack::ReceiverHost() const {
  if (balancer_) return balancer_->host();
  if (haproxy_) return haproxy_->host();
  return "127.0.0.1:" + std::to_string(receivers_.front()->port());
}

// The Receiver object stays in its slot after the kill, because RestartReceiver still reads the
// port from it.
void TunnelStack::KillReceiver(std::size_t which) { receivers_.at(which)->process().Kill(); }

void TunnelStack::RestartReceiver(std::size_t which) {
  // The port is saved before the old object goes, and that object goes before the new one starts,
  // as both use the same port. Keeping the port is what lets the balancer's fixed backend list
  // find the receiver again.
  const unsigned short port = receivers_.at(which)->port();
  Env receiver_env = options_.receiver_env;
  receiver_env["FARROWLINK_RECEIVER_JWT_KEYS_FILE"] = key_file_;
  receivers_.at(which).reset();
  receivers_.at(which) = std::make_unique<Receiver>(ReceiverConfig(), receiver_env, port);
}

// All of standard output comes first, then all of standard error, so the order of lines between
// the two is lost. After a restart it covers the new process only.
std::string TunnelStack::ReceiverOutput(std::size_t which) {
  Receiver& receiver = *receivers_.at(which);
  return receiver.process().Stdout() + receiver.process().Stderr();
}

// Counts the receiver's end alone: at the peer's end the same port is the remote one, so a
// connection within this namespace is not counted twice.
int TunnelStack::ReceiverConnections(std::size_t which) const {
  return EstablishedOnLocalPort(receivers_.at(which)->port());
}

// The extra variables override the stack's for this start only, as they go into a copy. The old
// service is destroyed first because the new one takes the same port and control socket. The
// returned reference is good until the next call or the stack's end.
ClientService& TunnelStack::StartService(const Env& extra) {
  Env env = env_;
  for (const auto& [name, value] : extra) env[name] = value;
  service_.reset();
  service_ = std::make_unique<ClientService>(env, listen_port_);
  return *service_;
}

void TunnelStack::KillService() {
  if (service_) service_->process().Kill();
}

std::string TunnelStack::AddProfileAndLogIn(const std::string& label) {
  // The hash is computed here and not read from the command's output, so it has to come from the
  // same host string that profile add receives.
  const std::string hash = client::profiles::GetHash(ReceiverHost());
  if (CliJson({"profile", "add", "--hostname", ReceiverHost(), "--label", label, "--domains", "farrowlink.test"})
          .is_null())
    return {};
  const Json got = CliJson({"profile", "get", "--hash", hash, "--client-id", kClientId, "--client-secret",
                            kClientSecret, "--openid-configuration-url",
                            oidc_->Url("/.well-known/openid-configuration"), "--timeout", "20"});
  // A login counts only when exactly one profile comes back and it is active; a missing active
  // field is taken as false. An empty return tells the caller that there is no usable profile.
  if (!got.is_array() || got.size() != 1 || got[0].value("active", false) != true) {
    ADD_FAILURE() << "login failed: " << got.dump();
    return {};
  }
  return hash;
}

// Leaves the exit status to the caller, so a test can also use it for a command that should be
// refused.
CliRun TunnelStack::Tunnel(const std::string& verb, const std::string& profile_hash, const StackTunnel& tunnel) {
  return Cli({"tunnel", verb, "--profileHash", profile_hash, "--tunnelHash", TunnelHashOf(tunnel)});
}

std::string TunnelStack::Connect(const std::string& profile_hash, const StackTunnel& tunnel) {
  const CliRun run = Tunnel("connect", profile_hash, tunnel);
  if (run.status != 0) {
    ADD_FAILURE() << "tunnel connect " << tunnel.hostname << ": " << run.out << run.err;
    return {};
  }
  // Output that is not JSON becomes a discarded value instead of an exception; it is no array, so
  // it ends in the failure below with the raw output shown.
  const Json listed = Json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  if (listed.is_array())
    for (const Json& record : listed)
      if (record.is_object() && record.value("hostname", "") == tunnel.hostname)
        return record.value("loopbackAlias", "");
  ADD_FAILURE() << tunnel.hostname << " is not in " << run.out;
  return {};
}

// Matches hostname and port together, since one hostname may carry several tunnels. A tunnel that
// is not listed gives null and adds no failure here, so a test can also assert absence.
Json TunnelStack::StatusOf(const StackTunnel& tunnel) {
  const Json status = CliJson({"status", "-o", "json"});
  if (!status.is_object()) return nullptr;
  for (const Json& profile : status.value("profiles", Json::array()))
    for (const Json& each : profile.value("tunnels", Json::array()))
      if (each.is_object() && each.value("hostname", "") == tunnel.hostname &&
          each.value("listenPort", 0) == tunnel.listen_port)
        return each;
  return nullptr;
}

std::string TunnelStack::Token() const {
  // The provider's thread calls this while the test may be setting a new token; the copy is made
  // under the lock.
  std::lock_guard lock(token_mutex_);
  return token_;
}

void TunnelStack::SetToken(std::string token) {
  std::lock_guard lock(token_mutex_);
  token_ = std::move(token);
}

std::string UdpExchangeByName(const std::string& host, unsigned short port, const std::string& payload,
                              std::chrono::milliseconds timeout) {
  asio::io_context io;
  asio::ip::udp::resolver resolver(io);
  boost::system::error_code ec;
  const auto endpoints = resolver.resolve(asio::ip::udp::v4(), host, std::to_string(port), ec);
  if (ec) return {};
  asio::ip::udp::socket socket(io);
  socket.open(asio::ip::udp::v4());
  socket.connect(*endpoints.begin(), ec);
  if (ec) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A datagram can be lost, so the payload is sent again after each wait of up to two seconds, cut
  // short at the deadline: with a timeout of 5 s and no answer, at about 0, 2 and 4 s. The first
  // answer is returned unchecked; an empty string means there was none.
  while (std::chrono::steady_clock::now() < deadline) {
    socket.send(asio::buffer(payload), 0, ec);
    if (Readable(socket.native_handle(), std::min(deadline, std::chrono::steady_clock::now() + 2s))) {
      char buffer[2048];
      const std::size_t n = socket.receive(asio::buffer(buffer), 0, ec);
      if (!ec) return std::string(buffer, n);
    }
  }
  return {};
}

std::string ResolvedAddress(const std::string& name) {
  // getent asks the system's name service, hosts file included, so the test sees what ordinary
  // programs resolve. The address is the text before the first blank.
  const auto resolved = process::Run("getent", {"hosts", name});
  if (!resolved.status) return {};
  return resolved.out.substr(0, resolved.out.find(' '));
}

// The socket connects in blocking mode and is made non-blocking only afterwards: the methods below
// depend on EAGAIN to keep to their deadlines.
LocalConnection::LocalConnection(const std::string& address, unsigned short port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Loopback: a connection is taken or refused at once.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd_);
    // A failed connect is not thrown; the negative descriptor makes the later calls report it or
    // do nothing.
    fd_ = -1;
    return;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

LocalConnection::~LocalConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LocalConnection::Exchange(const std::string& payload, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return "not connected";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t sent = 0;
  std::string answer;
  // Sending and receiving take turns. Were a large payload sent whole first, the unread echo could
  // fill the buffers both ways and neither side would move. The short poll returns to sending when
  // nothing has arrived. At the timeout the part received so far is returned.
  while (answer.size() < payload.size() && std::chrono::steady_clock::now() < deadline) {
    if (sent < payload.size()) {
      const ssize_t n = ::send(fd_, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (errno != EAGAIN) return answer;
    }
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 20) != 1) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// Writes until the count is reached or the socket takes no more, without waiting. A result below
// the count is how a test sees that the far side has stopped reading. For 100000 bytes the pieces
// offered are 65536 and then 34464.
std::size_t LocalConnection::WriteSome(std::size_t bytes) {
  static const std::string chunk(65536, 'x');
  std::size_t written = 0;
  while (fd_ >= 0 && written < bytes) {
    const ssize_t n = ::send(fd_, chunk.data(), std::min(chunk.size(), bytes - written), MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

// Reads and drops data until the connection ends: closed for an orderly end, reset for ECONNRESET,
// otherwise the error's text. No value means it was still open at the deadline.
std::optional<std::string> LocalConnection::WaitForEnd(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return "not connected";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return "closed";
    if (n > 0) dropped_ += static_cast<std::size_t>(n);
    // n is tested first because errno means something only after a failed recv.
    if (n > 0 || errno == EINTR) continue;
    if (errno != EAGAIN) return errno == ECONNRESET ? "reset" : std::strerror(errno);
    if (!Readable(fd_, deadline)) return std::nullopt;
  }
}

std::string LocalConnection::Read(std::size_t bytes, std::chrono::milliseconds timeout) {
  std::string read;
  if (fd_ < 0) return read;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<char> buffer(65536);
  while (read.size() < bytes) {
    // Never asks for more than is still wanted, so later bytes stay in the socket for the next
    // call and a caller's stream position stays exact. A short result means the stream ended,
    // failed or ran out of time.
    const ssize_t n = ::recv(fd_, buffer.data(), std::min(buffer.size(), bytes - read.size()), 0);
    if (n == 0) break;
    if (n > 0) {
      read.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !Readable(fd_, deadline)) break;
  }
  return read;
}

// The expected stream is a 64-bit counter from 0, low byte first. For offset 2057 the counter is
// 2057 / 8 = 257 and the byte within it is 1, so 257 >> 8 = 1 is expected. position is the offset
// of the first byte given, which may fall inside a counter; the result is the absolute offset of
// the first wrong byte.
std::optional<std::uint64_t> StreamMiscount(std::string_view bytes, std::uint64_t position) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint64_t at = position + i;
    if (static_cast<unsigned char>(bytes[i]) != static_cast<unsigned char>((at / 8) >> (8 * (at % 8)))) return at;
  }
  return std::nullopt;
}

long ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  // Also the result for a process that is gone, or a zombie, whose status has no such line.
  return 0;
}

int OpenDescriptors(int pid) {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  // For the test's own process the count includes the descriptor this iterator holds open.
  return static_cast<int>(std::distance(entries, {}));
}

struct TcpEchoOnPort::Serving {
  // Binding happens here, on the caller's thread, so a port that is taken throws from the
  // constructor before any thread exists.
  explicit Serving(unsigned short port) : acceptor(io, {asio::ip::address_v4::loopback(), port}) {}

  // Each piece is written back whole before the next read, so a client that does not read its echo
  // soon stops being read as well.
  static asio::awaitable<void> Echo(asio::ip::tcp::socket socket) {
    std::vector<char> data(65536);
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      auto [write_error, written] =
          co_await asio::async_write(socket, asio::buffer(data.data(), n), asio::as_tuple(asio::use_awaitable));
      if (write_error) co_return;
    }
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io, Echo(std::move(socket)), async::LogEscaped("tcp echo connection"));
    }
  }

  // Declared ahead of the acceptor, which is constructed from it and must be destroyed first.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  std::thread thread;
};

TcpEchoOnPort::TcpEchoOnPort(unsigned short port) : serving_(std::make_unique<Serving>(port)) {
  // The accept loop is queued before the thread starts: run() returns at once on a context without
  // work.
  asio::co_spawn(serving_->io, serving_->AcceptLoop(), async::LogEscaped("tcp echo accept loop"));
  serving_->thread = std::thread([serving = serving_.get()] { serving->io.run(); });
}

TcpEchoOnPort::~TcpEchoOnPort() {
  // The pending accept would keep run() going for good, so the context is stopped first; the
  // thread must be joined before Serving and its context are destroyed.
  serving_->io.stop();
  serving_->thread.join();
}

struct TcpStreamOnPort::Serving {
  explicit Serving(unsigned short port) : acceptor(io, {asio::ip::address_v4::loopback(), port}) {}

  static asio::awaitable<void> Stream(asio::ip::tcp::socket socket) {
    std::vector<char> data(65536);
    // The client's first bytes only start the stream; their content is not looked at.
    auto [error, n] = co_await socket.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    // The count runs on from one buffer to the next: 65536 bytes hold 8192 counters, so the second
    // buffer starts with 8192 at offset 65536, as StreamMiscount expects. The stream has no end of
    // its own and stops when a write fails.
    for (std::uint64_t count = 0;;) {
      for (std::size_t at = 0; at < data.size(); at += 8, ++count)
        for (std::size_t byte = 0; byte < 8; ++byte) data[at + byte] = static_cast<char>(count >> (8 * byte));
      auto [write_error, written] =
          co_await asio::async_write(socket, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (write_error) co_return;
    }
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io, Stream(std::move(socket)), async::LogEscaped("tcp stream connection"));
    }
  }

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  std::thread thread;
};

TcpStreamOnPort::TcpStreamOnPort(unsigned short port) : serving_(std::make_unique<Serving>(port)) {
  asio::co_spawn(serving_->io, serving_->AcceptLoop(), async::LogEscaped("tcp stream accept loop"));
  serving_->thread = std::thread([serving = serving_.get()] { serving->io.run(); });
}

TcpStreamOnPort::~TcpStreamOnPort() {
  serving_->io.stop();
  serving_->thread.join();
}

}  // namespace farrowlink::testing
