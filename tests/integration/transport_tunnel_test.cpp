// Tunnels through the client's listeners and the real receiver to real TCP and UDP echo
// services on loopback: both login forms with "authz" on (a real redis-server and keys made at
// test time), many connections on one tunnel, an idle UDP tunnel and a receiver restarted under
// one.
#include "client/transport/tunnel_listener.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <ctime>
#include <set>
#include <future>
#include <random>
#include <thread>

#include "client/profiles/naming.h"
#include "support/async_net.h"
#include "support/echo_service.h"
#include "support/farrowlink_binary.h"
#include "support/http_client.h"
#include "support/jwt_signing.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/redis_server.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::client::transport {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::RunAsync;
using testing::Spawned;
namespace jwt = testing::jwt;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
// With this token an operation returns its error as the first element of a tuple instead of
// throwing. That matters for the `operation || timer` races below: a failed operation still counts
// as finished and wins the race, so index 0 means it ended, well or badly, and index 1 means the
// time ran out.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The text is joined without escaping, so the arguments must not hold quotes or backslashes.
// `tunnels` is the inside of the array: entries from TunnelConfig, separated by commas if there
// are several. Tests with authz off pass an empty redis address.
std::string ReceiverConfig(bool authz, const std::string& redis, const std::string& tunnels) {
  return R"({"authz": )" + std::string(authz ? "true" : "false") + R"(, "cookie": "sess", "redisHost": ")" + redis +
         R"(", "tunnels": [)" + tunnels + "]}";
}

std::string TunnelConfig(const std::string& host, unsigned short listenPort, const std::string& transport,
                         unsigned short targetPort) {
  // Every tunnel asks for the role "ops"; the test with authz on signs tokens with and without it.
  return R"({"hostname": ")" + host + R"(", "listenPort": )" + std::to_string(listenPort) + R"(, "transport": ")" +
         transport + R"(", "targetHost": "127.0.0.1", "targetPort": )" + std::to_string(targetPort) +
         R"(, "roles": ["ops"]})";
}

// The client's records for one receiver and one tunnel listening on 127.0.0.1:listenPort.
struct Client {
  profiles::Registry registry;
  profiles::ProfilePtr profile;
  profiles::TunnelPtr tunnel;
  std::string address;

  Client(unsigned short receiverPort, const std::string& host, unsigned short listenPort, const std::string& transport,
         profiles::InternalProfile login)
      : address("127.0.0.1:" + std::to_string(listenPort)) {
    tunnel = std::make_shared<profiles::Tunnel>();
    tunnel->Hostname = host;
    // The alias and IsConnected are set by hand because these tests start the listeners directly,
    // without going through a connect route.
    tunnel->LoopbackAlias = "127.0.0.1";
    tunnel->ListenPort = listenPort;
    tunnel->FriendlyName = "Echo " + transport;
    tunnel->Hash = profiles::TunnelHash(host, listenPort);
    tunnel->Transport = transport;
    tunnel->IsConnected = true;
    // The receiver's host name includes its port. Its hash is the key that joins the profile to
    // its login, so both are registered under the same value; login is taken by value because it
    // is completed here.
    const std::string hostname = "127.0.0.1:" + std::to_string(receiverPort);
    login.Hash = profiles::GetHash(hostname);
    login.ServiceAllowInsecureEndpoints = true;
    registry.AddProfile(hostname, "test", login.Hash, true, std::vector<profiles::TunnelPtr>{tunnel});
    profile = *registry.GetProfile(login.Hash);
    registry.AddInternalProfile(login);
  }

  // Closes whichever socket the tunnel has, under the registry's lock because the pool's threads
  // share the record; the other pointer stays null. For TCP this stops new connections only:
  // relays already running go on, and Serve() ends after the last of them.
  void CloseTunnel() {
    auto lock = registry.Lock();
    if (tunnel->TCPSocketObj) tunnel->TCPSocketObj->Close();
    if (tunnel->UDPSocketObj) tunnel->UDPSocketObj->Close();
  }
};

profiles::InternalProfile BearerLogin(const std::string& token) { return {.Token = token, .IsBearer = true}; }

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  // The search resumes one character after each match, so overlapping matches would count as well:
  // "aa" is found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

// Waits until the child's output holds text count times.
bool WaitForCount(testing::ChildProcess& process, const std::string& text, std::size_t count,
                  std::chrono::milliseconds timeout = 10s) {
  // Having more than count matches also succeeds, and the output is looked at once before the
  // deadline is tested. The wait blocks its thread. Tests may still call it inside a coroutine,
  // because the tunnel runs on the pool's threads and the receiver in a process of its own.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Occurrences(process.Stdout() + process.Stderr(), text) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    (void)process.WaitForOutput("\n", 20ms);
  }
  return true;
}

// The same seed always gives the same bytes, and different seeds give different ones. Seeding with
// the connection's index therefore reveals bytes that end up on the wrong connection. Any byte
// value can occur, zero included.
std::string RandomText(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

// Writes payload and reads as many bytes back; true when they match. Bounded by timeout.
asio::awaitable<bool> RoundTrip(tcp::socket& socket, std::string payload, std::chrono::seconds timeout = 60s) {
  // The payload is a by-value parameter, so it lives in the coroutine's frame and remains valid
  // when the trip is started now and awaited later. The socket is only referenced and must outlive
  // the trip.
  std::string back(payload.size(), '\0');
  auto exchange = [&]() -> asio::awaitable<bool> {
    // Everything is written before reading begins, so the echo of a large payload has to wait in
    // the buffers along the way. Both operations transfer the full size or report an error; a
    // short echo therefore ends in an error or the timeout, never in a partial match.
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(payload), kTuple);
    if (write_error) co_return false;
    auto [read_error, read] = co_await asio::async_read(socket, asio::buffer(back), kTuple);
    co_return !read_error && back == payload;
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The first to finish cancels the other. If the timer wins the index is 1 and the result is
  // false, whatever had been echoed by then.
  auto outcome = co_await (exchange() || timer.async_wait(kTuple));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

// Whether the far end closes the connection (end of file or reset) within timeout.
asio::awaitable<bool> ClosedByPeer(tcp::socket& socket, std::chrono::seconds timeout = 15s) {
  char byte;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto outcome = co_await (socket.async_read_some(asio::buffer(&byte, 1), kTuple) || timer.async_wait(kTuple));
  // The outer get picks the read's result and the inner one its error code, which is true for end
  // of file and reset alike. A byte that arrives instead gives no error, and so false.
  co_return outcome.index() == 0 && std::get<0>(std::get<0>(outcome));
}

asio::awaitable<std::optional<tcp::socket>> Connect(asio::any_io_executor executor, const std::string& address) {
  const auto colon = address.rfind(':');
  tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect(
      {asio::ip::make_address(address.substr(0, colon)), static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))},
      kTuple);
  if (ec) co_return std::nullopt;
  co_return std::move(socket);
}

// Sends payload from socket to the tunnel and waits for the echo; the reply, or nullopt.
asio::awaitable<std::optional<std::string>> UdpRoundTrip(udp::socket& socket, const std::string& address,
                                                         std::string payload, std::chrono::seconds timeout = 15s) {
  const auto colon = address.rfind(':');
  const udp::endpoint tunnel(asio::ip::make_address(address.substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
  auto [send_error, sent] = co_await socket.async_send_to(asio::buffer(payload), tunnel, kTuple);
  if (send_error) co_return std::nullopt;
  // No UDP datagram is larger than this, so a reply is never cut short; it is shrunk to the size
  // received below.
  std::string reply(65536, '\0');
  udp::endpoint from;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Takes the first datagram that arrives and does not compare its sender. A lost datagram is not
  // sent again: it shows as nullopt after the timeout.
  auto outcome = co_await (socket.async_receive_from(asio::buffer(reply), from, kTuple) || timer.async_wait(kTuple));
  if (outcome.index() != 0) co_return std::nullopt;
  auto [error, n] = std::get<0>(outcome);
  if (error) co_return std::nullopt;
  reply.resize(n);
  co_return reply;
}

// A target that speaks first, as SSH, SMTP or a database does: every connection it accepts is
// greeted with "hello <n>" and a line end, n counting from 1, and then echoed.
class GreetingTarget {
 public:
  // Port 0 lets the system choose a free one. The acceptor listens as soon as it is built, so
  // port() is valid at once and an early connection waits in the queue. Accept() is spawned before
  // the thread starts because run() would return immediately without work.
  GreetingTarget() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~GreetingTarget() {
    // Accept() would otherwise keep run() going for ever, and the join would not return.
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Atomic because the target's own thread counts while the test's thread reads.
  int accepted() const { return accepted_.load(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      // The count goes up before the greeting is written, so whoever has read "hello 3" finds
      // accepted() to be at least 3. The socket moves into Serve's frame and closes when that
      // coroutine ends.
      asio::co_spawn(io_, Serve(std::move(socket), ++accepted_), asio::detached);
    }
  }
  static asio::awaitable<void> Serve(tcp::socket socket, int number) {
    const std::string greeting = "hello " + std::to_string(number) + "\n";
    auto [greet_error, greeted] = co_await asio::async_write(socket, asio::buffer(greeting), kTuple);
    std::array<char, 4096> buffer;
    while (!greet_error) {
      auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (read_error) break;
      auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kTuple);
      if (write_error) break;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The first line the far end sends, without its line end; empty when none came within 10 s.
asio::awaitable<std::string> ReadLine(tcp::socket& socket) {
  std::string line;
  asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
  auto outcome =
      co_await (asio::async_read_until(socket, asio::dynamic_buffer(line), '\n', kTuple) || timer.async_wait(kTuple));
  // A timeout and a read error both give the empty string, so a test comparing with "hello 1"
  // fails on either.
  if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) co_return std::string();
  // Removes the line end, which is the last character only if nothing follows the line in the same
  // read. GreetingTarget keeps to this: after its greeting it sends nothing until it is sent
  // something.
  line.pop_back();
  co_return line;
}

// Waits until the receiver's output holds as many keyed websockets as ones that reached the
// target and ones closed unused together: every websocket opened was accounted for.
bool EveryKeyedWebsocketAccountedFor(testing::ChildProcess& receiver, std::chrono::seconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // All three counts are taken from one copy of the output, so they belong to the same moment.
    // For example, 6 keyed with 4 opened and 2 unused balance. Output with none of these lines
    // balances too, as 0 == 0, so call this only after connections have been made.
    const std::string output = receiver.Stdout() + receiver.Stderr();
    const std::size_t keyed = Occurrences(output, "Shared secret established"),
                      opened = Occurrences(output, "- Connected to Socket"),
                      unused = Occurrences(output, "- spare websocket closed unused");
    if (keyed == opened + unused) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << keyed << " keyed, " << opened << " opened, " << unused << " closed unused";
      return false;
    }
    (void)receiver.WaitForOutput("\n", 50ms);
  }
}

// A listener for client's TCP tunnel that keeps two spares of the lifetime given, served on the
// pool until the tunnel is closed; an invalid future when it could not listen.
std::future<void> ServeWithSpares(async::ContextPool& pool, Client& client, std::chrono::seconds lifetime) {
  // The lifetime decides what a test can show: a short one lets spares expire while the test
  // waits, a long one keeps them held so that they are lost for another reason.
  TransportOptions options;
  options.spares = {.count = 2, .lifetime = lifetime};
  auto transport =
      TcpTransport::Listen(pool, client.registry, client.profile, client.address, client.tunnel->Hash, options);
  if (!transport) {
    ADD_FAILURE() << transport.error().text();
    // This future has no state, and waiting on it would be undefined. Callers must check valid()
    // first.
    return {};
  }
  return asio::co_spawn(pool.at(0), transport->Serve(), asio::use_future);
}

class TunnelTransport : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Start(); }
  // A test's own locals, its Client among them, are destroyed before this pool, whose threads may
  // still be serving them. Tests that hold Serve()'s future therefore close the tunnel and wait
  // for it before they return.
  async::ContextPool pool_{2};
  testing::EchoServices echo_;
};

TEST_F(TunnelTransport, TcpTunnelCarriesBothLoginFormsAndDropsTheConnectionOfARefusedOne) {
  // ES256 signatures need a key on the P-256 curve. The test signs with the private key, and the
  // receiver is given only the public half.
  jwt::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  testing::TempDir dir;
  testing::RedisServer redis;
  const unsigned short listenPort = testing::FreePort();
  testing::Receiver receiver(ReceiverConfig(true, redis.address(), TunnelConfig("echo.tcp", listenPort, "tcp", echo_.tcp_port())),
                             {{"FARROWLINK_RECEIVER_JWT_KEYS_FILE", dir.Write("keys.pem", jwt::PublicPem(key.get()))}});
  // Makes a token valid for ten minutes from now that carries a single role, so the cases can
  // differ in nothing but that role.
  const auto token = [&](const std::string& role) {
    return jwt::Compact({{"alg", "ES256"}}, {{"sub", "u"}, {"exp", std::time(nullptr) + 600}, {"realm_access", {{"roles", {role}}}}},
                        key.get());
  };
  // A browser login: the receiver keeps the token under the cookie's value.
  ASSERT_EQ(testing::Request(receiver.port(), "GET", "/profile", "Jwt: " + token("ops") + "\r\nCookie: sess=c-42\r\n").status, 200);

  // The refused case has a properly signed, unexpired token whose role is "dev" where the tunnel
  // asks for "ops". The cookie case sends only "c-42", for which the receiver must look up the
  // token stored by the request above.
  struct Case {
    std::string name;
    profiles::InternalProfile login;
    bool admitted;
    std::optional<std::string> last_error;  // what the tunnel's counters keep
  } cases[] = {
      {"bearer", BearerLogin(token("ops")), true, std::nullopt},
      {"cookie", {.Token = "c-42", .Cookie = "sess", .IsBearer = false}, true, std::nullopt},
      {"bearer of another role", BearerLogin(token("dev")), false, "the receiver refused the tunnel: 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    // Each case gets records of its own, so last_error cannot come from the case before. The
    // listen port is shared because the receiver's configuration names it.
    Client client(receiver.port(), "echo.tcp", listenPort, "tcp", c.login);
    auto transport = TcpTransport::Listen(pool_, client.registry, client.profile, client.address, client.tunnel->Hash);
    ASSERT_TRUE(transport.has_value()) << transport.error().text();
    auto served = asio::co_spawn(pool_.at(0), transport->Serve(), asio::use_future);
    RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
      auto local = co_await Connect(io, client.address);
      CO_ASSERT_TRUE(local.has_value());
      if (c.admitted) {
        EXPECT_TRUE(co_await RoundTrip(*local, "hello through " + c.name)) << c.name;
        EXPECT_TRUE(co_await RoundTrip(*local, RandomText(100000, 1))) << c.name;
      } else {
        // The listener accepts the local connection before the receiver has decided, so a refusal
        // shows as that connection being closed, not as a failed connect.
        EXPECT_TRUE(co_await ClosedByPeer(*local)) << c.name;
      }
    });
    {
      // The block ends the lock before CloseTunnel takes the same one.
      auto lock = client.registry.Lock();
      EXPECT_EQ(client.tunnel->Counters->Read().last_error, c.last_error) << c.name;
    }
    client.CloseTunnel();
    // Serving must have ended before the next case listens on the same port.
    EXPECT_EQ(served.wait_for(20s), std::future_status::ready) << c.name;
  }
  // The receiver's own output confirms that the role was the reason for the refusal.
  EXPECT_TRUE(receiver.process().WaitForOutput("JWT token has no access to this tunnel."));
}

TEST_F(TunnelTransport, ManyConnectionsShareOneTunnelAndOutliveItsListener) {
  constexpr int kConnections = 200;
  const unsigned short listenPort = testing::FreePort();
  testing::Receiver receiver(ReceiverConfig(false, "", TunnelConfig("echo.tcp", listenPort, "tcp", echo_.tcp_port())));
  // With authz off the receiver checks no token, so a placeholder is enough.
  Client client(receiver.port(), "echo.tcp", listenPort, "tcp", BearerLogin("-"));
  auto transport = TcpTransport::Listen(pool_, client.registry, client.profile, client.address, client.tunnel->Hash);
  ASSERT_TRUE(transport.has_value()) << transport.error().text();
  auto served = asio::co_spawn(pool_.at(0), transport->Serve(), asio::use_future);

  RunAsync(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        std::vector<tcp::socket> locals;
        for (int i = 0; i < kConnections; ++i) {
          auto local = co_await Connect(io, client.address);
          CO_ASSERT_TRUE(local.has_value());
          locals.push_back(std::move(*local));
        }
        // Every connection relays before the listener is closed...
        auto all = [&](std::size_t count, auto payload) -> asio::awaitable<int> {
          // All trips are started before the first is awaited, so the connections carry their
          // bytes at the same time. Each trip refers to its socket in locals, which must not grow
          // or shrink until all are done. The number of good trips is returned so that a failure
          // says how many got through.
          std::vector<std::unique_ptr<Spawned<bool>>> trips;
          for (std::size_t i = 0; i < count; ++i)
            trips.push_back(std::make_unique<Spawned<bool>>(io, RoundTrip(locals[i], payload(i))));
          int good = 0;
          for (auto& trip : trips) {
            // A trip that did not finish in time has no value and is counted as failed, just like
            // one whose bytes differ.
            auto ok = co_await trip->Get(120s);
            good += ok.has_value() && *ok;
          }
          co_return good;
        };
        EXPECT_EQ(co_await all(locals.size(), [](std::size_t i) { return "first " + std::to_string(i); }), kConnections);

        // Closes only the listener. The 200 relays stay open, and the failed connect that follows
        // shows that the close has taken effect.
        client.CloseTunnel();
        auto refused = co_await Connect(io, client.address);
        EXPECT_FALSE(refused.has_value()) << "a closed listener takes no new connection";

        // ...and every one of them goes on carrying its bytes whole afterwards.
        EXPECT_EQ(co_await all(locals.size(), [](std::size_t i) { return RandomText(64 * 1024, static_cast<unsigned>(i)); }),
                  kConnections);
        // Closes 199 of the 200 and leaves the last one open.
        for (std::size_t i = 0; i + 1 < locals.size(); ++i) locals[i].close();
        // A wait of zero only asks for the state: Serve() must not be done while a relay is left.
        EXPECT_NE(served.wait_for(0s), std::future_status::ready) << "one relay still runs";
        EXPECT_TRUE(co_await RoundTrip(locals.back(), "the last one"));
        locals.back().close();
      },
      180s);
  // Both conditions now hold, the listener closed and no relay running, so Serve() can return.
  EXPECT_EQ(served.wait_for(30s), std::future_status::ready) << "serving ends with the last relay";
}

TEST_F(TunnelTransport, UdpTunnelOpensAtOnceAndRedialsForTheFirstDatagramAfterIdling) {
  const unsigned short listenPort = testing::FreePort();
  testing::Receiver receiver(ReceiverConfig(false, "", TunnelConfig("echo.udp", listenPort, "udp", echo_.udp_port())));
  Client client(receiver.port(), "echo.udp", listenPort, "udp", BearerLogin("-"));
  // This way of starting hands the test no future to wait on, so the relay's beginning and end are
  // followed through the receiver's output.
  ASSERT_TRUE(StartUdpTransport(pool_, client.registry, client.profile, client.address, client.tunnel->Hash));
  EXPECT_TRUE(receiver.process().WaitForOutput("- Connected via UDP")) << "the websocket opens before any datagram";

  RunAsync(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        udp::socket local = testing::LoopbackUdp(io);
        EXPECT_EQ(co_await UdpRoundTrip(local, client.address, "one"), "one");
        // 30 seconds without a local datagram end the relay, and with it the websocket.
        EXPECT_TRUE(receiver.process().WaitForOutput("- UDP communication ended", 60s));
        // The same local socket sends again, so the datagram comes from the same address as
        // before. It must itself open the new websocket and still be delivered, since nothing
        // would send it a second time.
        EXPECT_EQ(co_await UdpRoundTrip(local, client.address, "two"), "two") << "carried over a new websocket";
        // Exactly two: one opened at the start, which "one" used, and one opened for "two".
        EXPECT_EQ(Occurrences(receiver.process().Stdout() + receiver.process().Stderr(), "- Connected via UDP"), 2u);
      },
      120s);
  client.CloseTunnel();
  // The first end came from idling, the second comes from closing the tunnel.
  EXPECT_TRUE(WaitForCount(receiver.process(), "- UDP communication ended", 2)) << "closing the tunnel ends its relay";
}

TEST_F(TunnelTransport, SparesOpenTheTargetOnlyForTheConnectionThatTakesOne) {
  GreetingTarget target;
  const unsigned short listenPort = testing::FreePort();
  testing::Receiver receiver(ReceiverConfig(false, "", TunnelConfig("greet.tcp", listenPort, "tcp", target.port())));
  Client client(receiver.port(), "greet.tcp", listenPort, "tcp", BearerLogin("-"));
  // Three seconds is short enough for unused spares to expire within the 20 seconds waited for at
  // the end.
  auto served = ServeWithSpares(pool_, client, 3s);
  ASSERT_TRUE(served.valid());

  RunAsync(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        auto first = co_await Connect(io, client.address);
        CO_ASSERT_TRUE(first.has_value());
        // The target speaks before the local side has sent anything, so the tunnel must open it
        // without waiting for local bytes.
        EXPECT_EQ(co_await ReadLine(*first), "hello 1");
        EXPECT_TRUE(co_await RoundTrip(*first, "one"));
        // Two spares keyed behind the first connection; the target has still seen one.
        EXPECT_TRUE(WaitForCount(receiver.process(), "Shared secret established", 3));
        // Three websockets are keyed by now, the first connection's and two spares, yet a spare
        // does not open the target until a connection takes it.
        EXPECT_EQ(target.accepted(), 1);

        // Three at once: two take the spares, one dials. Each is greeted by a connection of its
        // own and gets its own bytes back.
        std::vector<tcp::socket> locals;
        for (int i = 0; i < 3; ++i) {
          auto local = co_await Connect(io, client.address);
          CO_ASSERT_TRUE(local.has_value());
          locals.push_back(std::move(*local));
        }
        std::set<std::string> greetings;
        for (auto& local : locals) greetings.insert(co_await ReadLine(local));
        // Which connection gets which number depends on timing, so only the set is compared. Three
        // different greetings also show that no two connections share one at the target.
        EXPECT_EQ(greetings, (std::set<std::string>{"hello 2", "hello 3", "hello 4"}));
        std::vector<std::unique_ptr<Spawned<bool>>> trips;
        for (std::size_t i = 0; i < locals.size(); ++i)
          trips.push_back(std::make_unique<Spawned<bool>>(io, RoundTrip(locals[i], RandomText(100000, unsigned(i)))));
        for (auto& trip : trips) {
          auto ok = co_await trip->Get(60s);
          EXPECT_TRUE(ok.has_value() && *ok);
        }
        // One from the first connection and three from the group.
        EXPECT_EQ(target.accepted(), 4);
        for (auto& local : locals) local.close();
        first->close();
      },
      90s);
  // The spares dialled behind the last connections expire unused and are closed.
  EXPECT_TRUE(EveryKeyedWebsocketAccountedFor(receiver.process()));
  // Still 4 after the leftover spares have expired: they were closed without ever reaching the
  // target.
  EXPECT_EQ(target.accepted(), 4);
  client.CloseTunnel();
  EXPECT_EQ(served.wait_for(20s), std::future_status::ready);
}

// The real receiver on a port of the test's choosing, so that it can come back on the same one.
class ReceiverOnPort {
 public:
  // The configuration is written into dir_ while process_ is initialised, so dir_ must be declared
  // first. On destruction the process then goes before the directory it was given.
  ReceiverOnPort(unsigned short port, const std::string& config)
      : process_({FARROWLINK_BINARY, "listener", "receiver"},
                 {{"FARROWLINK_RECEIVER_CONFIG_FILEPATH", dir_.Write("config.json", config)},
                  {"FARROWLINK_RECEIVER_PORT", std::to_string(port)},
                  {"DEBUG", std::nullopt}}) {
    // Waits until the port answers, so a test can use the receiver as soon as the constructor
    // returns. A constructor cannot use the ASSERT macros, so a failure is only recorded here,
    // with the child's output.
    EXPECT_TRUE(testing::WaitForPort(port)) << process_.Stdout() << process_.Stderr();
  }
  testing::ChildProcess& process() { return process_; }

 private:
  testing::TempDir dir_;
  testing::ChildProcess process_;
};

TEST_F(TunnelTransport, UdpTunnelOutlivesItsReceiver) {
  // Capturing starts before the tunnel does, so the relay's messages cannot be missed.
  testing::LogCapture console;
  const unsigned short listenPort = testing::FreePort(), receiverPort = testing::FreePort();
  const std::string config = ReceiverConfig(false, "", TunnelConfig("echo.udp", listenPort, "udp", echo_.udp_port()));
  // Held by pointer so that the test can end this process and start another with the same port and
  // configuration.
  auto receiver = std::make_unique<ReceiverOnPort>(receiverPort, config);
  Client client(receiverPort, "echo.udp", listenPort, "udp", BearerLogin("-"));
  auto transport = UdpTransport::Listen(pool_, client.registry, client.profile, client.address, client.tunnel->Hash);
  ASSERT_TRUE(transport.has_value()) << transport.error().text();
  auto served = asio::co_spawn(pool_.at(0), transport->Serve(), asio::use_future);

  RunAsync(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        udp::socket local = testing::LoopbackUdp(io);
        EXPECT_EQ(co_await UdpRoundTrip(local, client.address, "before"), "before");
        receiver.reset();
        // Waits for the client to notice the loss first. A datagram sent earlier could go into the
        // old relay and vanish, and UDP would not repeat it.
        EXPECT_TRUE(co_await testing::WaitForLog(console, "relay ended; the next local datagram opens a new websocket"));
        receiver = std::make_unique<ReceiverOnPort>(receiverPort, config);
        EXPECT_EQ(co_await UdpRoundTrip(local, client.address, "after"), "after");
      },
      90s);
  // Losing the receiver ended a relay but not Serve(), which runs until the tunnel is closed.
  EXPECT_NE(served.wait_for(0s), std::future_status::ready);
  client.CloseTunnel();
  EXPECT_EQ(served.wait_for(20s), std::future_status::ready);
  // This is the second process, whose output starts empty, so the line can only be about a relay
  // opened after the restart.
  EXPECT_TRUE(receiver->process().WaitForOutput("- UDP communication ended")) << "closing the tunnel ends its relay";
}

TEST_F(TunnelTransport, ASpareWhoseReceiverWentAwayIsNotHandedOut) {
  const unsigned short listenPort = testing::FreePort(), receiverPort = testing::FreePort();
  const std::string config = ReceiverConfig(false, "", TunnelConfig("echo.tcp", listenPort, "tcp", echo_.tcp_port()));
  auto receiver = std::make_unique<ReceiverOnPort>(receiverPort, config);
  Client client(receiverPort, "echo.tcp", listenPort, "tcp", BearerLogin("-"));
  // With a lifetime of 60 seconds the spares are still within it when the receiver goes, so expiry
  // is not what removes them.
  auto served = ServeWithSpares(pool_, client, 60s);
  ASSERT_TRUE(served.valid());

  RunAsync(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        auto before = co_await Connect(io, client.address);
        CO_ASSERT_TRUE(before.has_value());
        EXPECT_TRUE(co_await RoundTrip(*before, "before"));
        // Three keyed websockets: the one used by `before` and the two spares. Ending the receiver
        // earlier could leave no spare to test.
        EXPECT_TRUE(WaitForCount(receiver->process(), "Shared secret established", 3)) << "two spares held";
        // The receiver goes, and another comes on its address: the spares held are dead.
        receiver.reset();
        before->close();
        receiver = std::make_unique<ReceiverOnPort>(receiverPort, config);
        // One more than the two spares held, so a dead one would be handed to at least one of
        // these connections if it were still offered.
        for (int i = 0; i < 3; ++i) {
          auto after = co_await Connect(io, client.address);
          CO_ASSERT_TRUE(after.has_value());
          EXPECT_TRUE(co_await RoundTrip(*after, "after " + std::to_string(i))) << "connection " << i;
        }
      },
      90s);
  client.CloseTunnel();
  EXPECT_EQ(served.wait_for(20s), std::future_status::ready) << "closing the tunnel closes its spares";
}

}  // namespace
}  // namespace farrowlink::client::transport
