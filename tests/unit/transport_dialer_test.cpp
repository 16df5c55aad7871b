// The tunnel dialer against small in-test receivers that record the upgrade request and then
// play their part: agree a key, refuse, or say nothing.
#include "client/transport/dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <map>
#include <string>
#include <vector>

#include "lib/net/name_cache.h"
#include "lib/pqc/exchange.h"
#include "lib/ws/websocket.h"
#include "support/async_net.h"
#include "support/tls_pair.h"
#include "support/log_capture.h"
#include "support/process.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::client::transport {
namespace {

using namespace std::chrono_literals;
using testing::RunAsync;
using testing::Spawned;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum class Part { kAgree, kRefuse, kSilent };

// What the in-test receiver saw and did.
struct Seen {
  bool upgraded = false;
  std::string target;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::vector<std::uint8_t> secret;                  // kAgree: the key it agreed
  bool closedByClient = false;                       // its read ended because the client closed
};

template <class Stream>
asio::awaitable<std::optional<beast::http::request<beast::http::string_body>>> ReadUpgrade(Stream& stream, Seen& seen) {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  auto [ec, n] = co_await beast::http::async_read(stream, buffer, request, kTuple);
  if (ec) co_return std::nullopt;
  seen.target = std::string(request.target());
  for (const auto& field : request) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen.headers.emplace(name, std::string(field.value()));
  }
  co_return request;
}

template <class Stream>
asio::awaitable<bool> Refuse(Stream& stream) {
  beast::http::response<beast::http::string_body> response(beast::http::status::unauthorized, 11);
  response.body() = "Unauthorized";
  response.prepare_payload();
  auto [ec, n] = co_await beast::http::async_write(stream, response, kTuple);
  co_return !ec;
}

asio::awaitable<void> PlayPart(ws::WebSocketPtr socket, Part part, Seen& seen) {
  seen.upgraded = true;
  if (part == Part::kAgree) {
    auto secret = co_await pqc::SendSharedSecret(socket);
    if (secret) seen.secret.assign(secret->data(), secret->data() + secret->size());
  }
  // Silent or not, the receiver now waits for the client to end the connection.
  auto read = co_await socket->Read();
  seen.closedByClient = !read && read.error().kind != ws::ReadFailure::Kind::kLocallyClosed;
  (void)socket->CloseConnection();
}

// Serves one upgrade on acceptor, over TLS when tls is given.
asio::awaitable<Seen> ServeOne(tcp::acceptor& acceptor, Part part, ssl::context* tls = nullptr) {
  Seen seen;
  auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
  if (ec) co_return seen;
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(20s);  // bounds the whole exchange, the silent receiver's wait included
  if (tls == nullptr) {
    auto request = co_await ReadUpgrade(stream, seen);
    if (!request) co_return seen;
    if (part == Part::kRefuse) {
      (void)co_await Refuse(stream);
      co_return seen;
    }
    auto server = co_await ws::Accept(std::move(stream), *request, 10s);
    if (server) co_await PlayPart(*server, part, seen);
    co_return seen;
  }
  beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
  auto [handshake_error] = co_await secure.async_handshake(ssl::stream_base::server, kTuple);
  if (handshake_error) co_return seen;  // the dialler refused the certificate
  auto request = co_await ReadUpgrade(secure, seen);
  if (!request) co_return seen;
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> upgraded(std::move(secure));
  auto [accept_error] = co_await upgraded.async_accept(*request, kTuple);
  if (accept_error) co_return seen;
  co_await PlayPart(ws::Wrap(std::move(upgraded)), part, seen);
  co_return seen;
}

// A profile served by the receiver at 127.0.0.1:port with one tunnel, hash "tunnel-hash".
struct Records {
  profiles::Registry registry;
  profiles::ProfilePtr profile;
  profiles::TunnelPtr tunnel;

  Records(unsigned short port, std::optional<profiles::InternalProfile> login)
      : Records("127.0.0.1:" + std::to_string(port), std::move(login)) {}
  // receiver: "host:port" as a profile names it.
  Records(const std::string& receiver, std::optional<profiles::InternalProfile> login) {
    tunnel = std::make_shared<profiles::Tunnel>();
    tunnel->Hostname = "echo.internal";
    tunnel->ListenPort = 7;
    tunnel->FriendlyName = "Echo Service";
    tunnel->Hash = "tunnel-hash";
    tunnel->Transport = "tcp";
    registry.AddProfile(receiver, "test", "profile-hash", true,
                        std::vector<profiles::TunnelPtr>{tunnel});
    profile = *registry.GetProfile("profile-hash");
    if (login) {
      login->Hash = "profile-hash";
      registry.AddInternalProfile(*login);
    }
  }

  ws::WebSocketPtr Stored() {
    auto lock = registry.Lock();
    return tunnel->WebsocketObj.lock();
  }
};

profiles::InternalProfile Bearer(bool insecure = true) {
  return {.Token = "tok", .IsBearer = true, .ServiceAllowInsecureEndpoints = insecure};
}

std::vector<std::string> HeaderValues(const Seen& seen, const std::string& name) {
  std::vector<std::string> values;
  for (auto [it, end] = seen.headers.equal_range(name); it != end; ++it) values.push_back(it->second);
  return values;
}

using Values = std::vector<std::string>;

TEST(TunnelDialer, SendsTheLoginOfEachFormAgreesAKeyAndRecordsTheWebsocket) {
  struct Case {
    std::string name;
    profiles::InternalProfile login;
    Values authorization, jwt, cookie;
  } cases[] = {
      {"bearer", Bearer(), {"Bearer tok"}, {"tok"}, {}},
      {"cookie", {.Token = "tok", .Cookie = "name", .IsBearer = false, .ServiceAllowInsecureEndpoints = true}, {}, {}, {"name=tok"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture console;
    RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      Records records(acceptor.local_endpoint().port(), c.login);
      Spawned<Seen> receiver(io, ServeOne(acceptor, Part::kAgree));
      auto dialled = co_await ConnectWebsocket(asio::make_strand(io), records.registry, records.profile, "tunnel-hash");
      CO_ASSERT_TRUE(dialled.has_value());
      EXPECT_EQ(records.Stored(), dialled->websocket) << c.name;
      (void)co_await dialled->websocket->SendClose(ws::kCloseNormal);
      auto seen = co_await receiver.Get(20s);
      CO_ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->target, "/ws/tunnel-hash") << c.name;
      EXPECT_EQ(HeaderValues(*seen, "authorization"), c.authorization) << c.name;
      EXPECT_EQ(HeaderValues(*seen, "jwt"), c.jwt) << c.name;
      EXPECT_EQ(HeaderValues(*seen, "cookie"), c.cookie) << c.name;
      EXPECT_EQ(HeaderValues(*seen, "user-agent"), Values{"farrowlink"}) << c.name;
      EXPECT_EQ(seen->secret, std::vector<std::uint8_t>(dialled->secret.data(), dialled->secret.data() + 32)) << c.name;
    });
    EXPECT_EQ(console.CountLines("WebSocketClient added."), 1u) << c.name;
    EXPECT_NE(console.Text().find("WebSocketClient added. Tunnel=Echo Service\n"), std::string::npos) << c.name;
  }
}

TEST(TunnelDialer, FailsWithoutRecordingAnything) {
  struct Case {
    std::string name;
    std::string tunnelHash;
    bool withLogin;
    std::optional<Part> receiver;
    std::string error;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {"unknown tunnel", "nope", true, std::nullopt, "Could not find tunnel for: nope"},
      {"no login", "tunnel-hash", false, std::nullopt, "internal profile not found with the given hash"},
      {"upgrade refused", "tunnel-hash", true, Part::kRefuse, "the receiver refused the tunnel: 401 Unauthorized"},
      {"nothing listening", "tunnel-hash", true, std::nullopt, "websocket dial failed: dial tcp 127.0.0.1:"},
  };
  testing::LogCapture console;
  for (const auto& c : cases) {
    RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const unsigned short port = acceptor.local_endpoint().port();
      std::optional<Spawned<Seen>> receiver;
      if (c.receiver) receiver.emplace(io, ServeOne(acceptor, *c.receiver));
      else acceptor.close();
      Records records(port, c.withLogin ? std::optional(Bearer()) : std::nullopt);
      auto dialled = co_await ConnectWebsocket(asio::make_strand(io), records.registry, records.profile, c.tunnelHash);
      CO_ASSERT_TRUE(!dialled.has_value());
      EXPECT_EQ(dialled.error().text().substr(0, c.error.size()), c.error) << c.name;
      EXPECT_EQ(records.Stored(), nullptr) << c.name;
      if (receiver) (void)co_await receiver->Get(20s);
      acceptor.close();
    });
  }
  EXPECT_EQ(console.CountLines("WebSocketClient added."), 0u);
}

// A receiver's name that leads to one of the service's own loopback aliases (a hosts line the
// service wrote for a tunnel of that name) would have the dial reach the tunnel's own listener.
// It fails before any connection, however the name was found: written as an address, kept from
// an earlier lookup.
TEST(TunnelDialer, NeverDialsTheServicesOwnLoopbackAliases) {
  struct Case {
    std::string name;
    std::string host;        // the profile's receiver, without the port
    std::string resolves_to; // what the process's name cache keeps for it; empty: nothing
  } cases[] = {
      {"an alias written as the address", "127.19.26.2", ""},
      {"the same alias, IPv4-mapped IPv6", "[::ffff:127.19.26.2]", ""},
      {"a name that leads to an alias", "receiver.test", "127.19.26.2"},
      {"a name that leads to the range's last address", "last.test", "127.255.255.254"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
      const std::string alias = c.resolves_to.empty() ? "127.19.26.2" : c.resolves_to;
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(alias), 0));
      const unsigned short port = acceptor.local_endpoint().port();
      const std::string port_text = std::to_string(port);
      if (!c.resolves_to.empty())
        net::ProcessNameCache().Keep(c.host, port_text,
                                     tcp::resolver::results_type::create(tcp::endpoint(asio::ip::make_address(alias), port),
                                                                         c.host, port_text));
      Spawned<Seen> receiver(io, ServeOne(acceptor, Part::kAgree));
      Records records(c.host + ":" + port_text, Bearer());
      auto dialled = co_await ConnectWebsocket(asio::make_strand(io), records.registry, records.profile, "tunnel-hash");
      net::ProcessNameCache().Forget(c.host, port_text);
      if (dialled) (void)co_await dialled->websocket->SendClose(ws::kCloseNormal);
      acceptor.close();  // ends the receiver's wait for a connection that never came
      auto seen = co_await receiver.Get(20s);
      CO_ASSERT_TRUE(!dialled.has_value());
      const std::string& text = dialled.error().text();
      EXPECT_TRUE(text.starts_with("websocket dial failed: dial tcp ")) << text;
      EXPECT_TRUE(text.ends_with(", a loopback alias this service gives its tunnels, never a receiver")) << text;
      CO_ASSERT_TRUE(seen.has_value());
      EXPECT_FALSE(seen->upgraded) << "no connection reached the alias";
    });
  }
}

// Answers each of `count` upgrade requests on acceptor with the raw HTTP text `answer`.
asio::awaitable<int> AnswerUpgrades(tcp::acceptor& acceptor, std::string answer, int count) {
  int answered = 0;
  for (; answered < count; ++answered) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) break;
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(10s);
    Seen seen;
    if (!co_await ReadUpgrade(stream, seen)) break;
    auto [write_error, n] = co_await asio::async_write(stream, asio::buffer(answer), kTuple);
    if (write_error) break;
  }
  co_return answered;
}

TEST(TunnelDialer, ARefusedUpgradeSaysWhatTheReceiverAnswered) {
  const auto answer = [](std::string status_line, std::string content_type, std::string body) {
    std::string text = status_line + "\r\n";
    if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string long_body = "quota exceeded " + std::string(300, 'q');
  struct Case {
    std::string name;
    std::string answer;
    ws::DialFailure::Kind kind;
    int status;
    std::string error;  // the dialer's whole text
  } cases[] = {
      {"body repeats the reason", answer("HTTP/1.1 401 Unauthorized", "text/plain", "Unauthorized"),
       ws::DialFailure::Kind::kDeclined, 401, "the receiver refused the tunnel: 401 Unauthorized"},
      {"body repeats the reason with a line break", answer("HTTP/1.1 403 Forbidden", "text/plain; charset=utf-8", "Forbidden\n"),
       ws::DialFailure::Kind::kDeclined, 403, "the receiver refused the tunnel: 403 Forbidden"},
      {"no body", answer("HTTP/1.1 403 Forbidden", "", ""),
       ws::DialFailure::Kind::kDeclined, 403, "the receiver refused the tunnel: 403 Forbidden"},
      {"plain text body, escaped", answer("HTTP/1.1 503 Service Unavailable", "Text/Plain", "target down\r\n\x1b[2Jfor maintenance\n"),
       ws::DialFailure::Kind::kDeclined, 503,
       "the receiver refused the tunnel: 503 Service Unavailable: target down\\r\\n\\x1b[2Jfor maintenance"},
      {"long body, cut", answer("HTTP/1.1 429 Too Many Requests", "text/plain", long_body),
       ws::DialFailure::Kind::kDeclined, 429,
       "the receiver refused the tunnel: 429 Too Many Requests: " + long_body.substr(0, 200) + "..."},
      {"a page is not shown", answer("HTTP/1.1 502 Bad Gateway", "text/html", "<html><body><h1>502</h1></body></html>"),
       ws::DialFailure::Kind::kDeclined, 502, "the receiver refused the tunnel: 502 Bad Gateway"},
      {"no reason phrase", answer("HTTP/1.1 404 ", "text/plain", "Cannot GET /ws/tunnel-hash"),
       ws::DialFailure::Kind::kDeclined, 404, "the receiver refused the tunnel: 404 Not Found: Cannot GET /ws/tunnel-hash"},
      {"a reason phrase that is not text", answer("HTTP/1.1 403 Go\x80\xff" "away", "", ""),
       ws::DialFailure::Kind::kDeclined, 403, "the receiver refused the tunnel: 403 Go\\x80\\xffaway"},
      {"switched, but without the proof", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                          "Sec-WebSocket-Accept: wrong\r\n\r\n",
       ws::DialFailure::Kind::kFailed, 0, "websocket dial failed: websocket: bad handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const unsigned short port = acceptor.local_endpoint().port();
      Spawned<int> receiver(io, AnswerUpgrades(acceptor, c.answer, 2));
      auto dialled = co_await ws::DialDetailed(io, "ws://127.0.0.1:" + std::to_string(port) + "/ws/tunnel-hash");
      CO_ASSERT_TRUE(!dialled.has_value());
      EXPECT_EQ(dialled.error().kind, c.kind);
      EXPECT_EQ(dialled.error().status, c.status);

      Records records(port, Bearer());
      auto connected = co_await ConnectWebsocket(asio::make_strand(io), records.registry, records.profile, "tunnel-hash");
      CO_ASSERT_TRUE(!connected.has_value());
      EXPECT_EQ(connected.error().text(), c.error);
      EXPECT_EQ(co_await receiver.Get(20s), std::optional(2));
    });
  }
}

// Takes the key exchange's 10-second deadline.
TEST(TunnelDialer, AReceiverThatSaysNothingFailsTheKeyExchangeAndIsHungUpOn) {
  RunAsync(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        Records records(acceptor.local_endpoint().port(), Bearer());
        Spawned<Seen> receiver(io, ServeOne(acceptor, Part::kSilent));
        auto dialled = co_await ConnectWebsocket(asio::make_strand(io), records.registry, records.profile, "tunnel-hash");
        CO_ASSERT_TRUE(!dialled.has_value());
        EXPECT_EQ(dialled.error().text(), "key exchange failed: i/o timeout");
        EXPECT_EQ(records.Stored(), nullptr);
        auto seen = co_await receiver.Get(20s);
        CO_ASSERT_TRUE(seen.has_value());
        EXPECT_TRUE(seen->upgraded);
        EXPECT_TRUE(seen->closedByClient) << "the client closes the websocket it gave up on";
      },
      40s);
}

TEST(TunnelDialer, SecureReceiversAreDialledOverVerifiedTls) {
  testing::TlsPair tls;
  ASSERT_TRUE(tls.made) << "openssl could not make a certificate";
  ssl::context& serverTls = tls.server;
  ssl::context& trusting = tls.trusting;

  RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Records records(acceptor.local_endpoint().port(), Bearer(/*insecure=*/false));

    Spawned<Seen> untrusted(io, ServeOne(acceptor, Part::kAgree, &serverTls));
    auto refused = co_await ConnectWebsocket(asio::make_strand(io), records.registry, records.profile, "tunnel-hash");
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().text().rfind("websocket dial failed: tls: ", 0), 0u) << refused.error().text();
    (void)co_await untrusted.Get(20s);

    Spawned<Seen> trusted(io, ServeOne(acceptor, Part::kAgree, &serverTls));
    auto dialled = co_await ConnectWebsocket(asio::make_strand(io), records.registry, records.profile, "tunnel-hash", {.tls = &trusting});
    CO_ASSERT_TRUE(dialled.has_value());
    (void)co_await dialled->websocket->SendClose(ws::kCloseNormal);
    auto seen = co_await trusted.Get(20s);
    CO_ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->target, "/ws/tunnel-hash");
    EXPECT_EQ(seen->secret.size(), 32u);
  });
}

}  // namespace
}  // namespace farrowlink::client::transport
