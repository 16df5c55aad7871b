// The client service's side of a tunnel whose receiver turns hostile once the key exchange is
// done: a frame in the middle of a stream that does not open, and a close whose reason is
// crafted text. The receiver is a stand-in that answers the upgrade and the key exchange as the
// real one does and then plays its part; the client runs as the service runs it (control
// routes, tunnel listener, relay, GET /status and the screen `farrowlink status` prints).
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "cli/views.h"
#include "client/endpoints/endpoints.h"
#include "client/profiles/naming.h"
#include "lib/http/router.h"
#include "lib/log/log.h"
#include "lib/pqc/exchange.h"
#include "support/capture.h"
#include "support/eventually.h"
#include "support/frame_peer.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/recording_aliaser.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::client::endpoints {
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;
using Json = nlohmann::json;
using testing::Bytes;
using testing::Text;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the stand-in does with one tunnel websocket once both ends hold its key.
using Act = std::function<asio::awaitable<void>(ws::WebSocketPtr, testing::FramePeer&)>;

// A receiver stand-in on 127.0.0.1, served by a thread of its own: every connection gets the
// upgrade and the key exchange, then the act.
class StandIn {
 public:
  explicit StandIn(Act act) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), act_(std::move(act)) {
    asio::co_spawn(io_, Serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandIn() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), kTuple);
      if (ec) co_return;
      asio::co_spawn(socket.get_executor(), Tunnel(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Tunnel(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    auto [ec, n] = co_await beast::http::async_read(stream, buffer, request, kTuple);
    if (ec) co_return;
    auto accepted = co_await ws::Accept(std::move(stream), std::move(request), 10s);
    if (!accepted) co_return;
    auto secret = co_await pqc::SendSharedSecret(*accepted);
    if (!secret) co_return;
    testing::FramePeer peer{*accepted, secret->span()};
    co_await act_(*accepted, peer);
    (void)(*accepted)->CloseConnection();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Act act_;
  std::thread thread_;
};

// The client service in process, with one profile whose receiver is a stand-in and one TCP
// tunnel, connected through the control route.
class HostileReceiver : public ::testing::Test {
 protected:
  HostileReceiver() : hosts_path_(dir_.Write("hosts", "127.0.0.1 localhost\n")) {
    hosts_.Startup(std::make_unique<testing::RecordingAliaser>());
    AddControlRoutes(control_, services_);
    pool_.Start();
  }
  ~HostileReceiver() override { pool_.StopAndJoin(); }

  // Connects a tunnel to the stand-in; the address its listener took.
  tcp::endpoint ConnectTunnel(const StandIn& receiver) {
    const std::string host = "127.0.0.1:" + std::to_string(receiver.port());
    tunnel_ = std::make_shared<profiles::Tunnel>();
    tunnel_->Hostname = "db.internal";
    tunnel_->ListenPort = testing::FreePort();
    tunnel_->FriendlyName = "Database";
    tunnel_->Transport = "tcp";
    tunnel_->Hash = profiles::TunnelHash(tunnel_->Hostname, tunnel_->ListenPort);
    const std::string hash = profiles::GetHash(host);
    registry_.AddProfile(host, "work", hash, true, std::vector<profiles::TunnelPtr>{tunnel_});
    registry_.AddInternalProfile(
        {.Hash = hash, .Token = "a-bearer-token", .IsBearer = true, .ServiceAllowInsecureEndpoints = true});
    auto [status, body] = Control(http::Verb::post, "/connect/tunnel?profileHash=" + hash + "&tunnelHash=" + tunnel_->Hash);
    EXPECT_EQ(status, 200u) << body;
    auto lock = registry_.Lock();
    return {asio::ip::make_address(tunnel_->LoopbackAlias), static_cast<unsigned short>(tunnel_->ListenPort)};
  }

  std::pair<unsigned, std::string> Control(http::Verb method, const std::string& target) {
    auto context = std::make_shared<http::Context>(http::Request(method, target, 11), tcp::endpoint());
    asio::co_spawn(pool_.at(0), control_.Dispatch(*context), asio::use_future).get();
    return {context->response().result_int(), context->response().body()};
  }

  // GET /status as it answered (its body, when it answered 200), and the tunnel's last error.
  struct StatusSeen {
    unsigned code = 0;
    Json body;
    std::string last_error;
  };
  StatusSeen Status() {
    StatusSeen seen;
    auto [code, body] = Control(http::Verb::get, "/status");
    seen.code = code;
    if (code != 200) return seen;
    seen.body = Json::parse(body);
    const Json& error = seen.body["profiles"][0]["tunnels"][0]["lastError"];
    if (error.is_string()) seen.last_error = error.get<std::string>();
    return seen;
  }

  async::ContextPool pool_{2};
  testing::TempDir dir_;
  std::string hosts_path_;
  profiles::Registry registry_;
  host::HostNetwork hosts_{registry_, hosts_path_};
  Services services_{.registry = registry_, .hosts = hosts_, .pool = pool_};
  http::Router control_;
  profiles::TunnelPtr tunnel_;
};

// What a local program reads from its tunnel connection until the connection ends, it has seen
// `enough`, or 15 s pass.
struct ProgramRead {
  std::string bytes;
  boost::system::error_code end;  // none when it stopped at `enough` or the time limit
};
ProgramRead ReadAsProgram(const tcp::endpoint& listener, std::string_view enough) {
  ProgramRead read;
  testing::RunAsync([&](asio::any_io_executor io) -> asio::awaitable<void> {
    tcp::socket program(io);
    auto [connect_error] = co_await program.async_connect(listener, kTuple);
    CO_ASSERT_TRUE(!connect_error);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (read.bytes.find(enough) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char chunk[4096];
      auto [ec, n] = co_await program.async_read_some(asio::buffer(chunk), kTuple);
      read.bytes.append(chunk, n);
      if (ec) {
        read.end = ec;
        break;
      }
    }
  });
  return read;
}

// Whether each line of text would reach a terminal or a log as it is: no control character, no
// byte that is not UTF-8 (what the project's own escaping leaves alone).
bool Inert(std::string_view text) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (log::EscapeControl(line) != line) return false;
    start = end + 1;
  }
  return true;
}

// A frame that does not open in the middle of a stream: the program must not get the stream
// with a hole in it. Its connection ends after the bytes before the frame, the stand-in is told
// with a close of its own, the tunnel keeps why and the service says so once.
TEST_F(HostileReceiver, AFrameThatDoesNotOpenEndsTheConnectionInsteadOfLeavingAHole) {
  std::atomic<int> close_code = 0;
  StandIn receiver([&close_code](ws::WebSocketPtr socket, testing::FramePeer& peer) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await peer.Send(Text("first part|")));
    Bytes altered = testing::FrameOf(peer.key, Text("second part|"));
    altered[pqc::kNonceSize + 3] ^= 0x01;
    EXPECT_TRUE(co_await socket->WriteBinary(altered));
    EXPECT_TRUE(co_await peer.Send(Text("third part|")));
    auto read = co_await socket->Read();  // the client's close, or whatever ends the connection
    if (!read && read.error().kind == ws::ReadFailure::Kind::kPeerClosed) close_code = read.error().close_code;
  });
  testing::CaptureFd err(STDERR_FILENO);
  const tcp::endpoint listener = ConnectTunnel(receiver);

  const ProgramRead read = ReadAsProgram(listener, "third part|");
  EXPECT_EQ(read.bytes.find("third part|"), std::string::npos) << "the stream went on past the hole: " << read.bytes;
  EXPECT_TRUE(std::string("first part|").starts_with(read.bytes)) << read.bytes;
  EXPECT_EQ(read.end, asio::error::connection_reset) << read.end.message();

  EXPECT_TRUE(testing::Eventually([&] { return close_code.load() != 0; }));
  EXPECT_EQ(close_code.load(), 1002);
  std::string last_error;
  EXPECT_TRUE(testing::Eventually([&] { return !(last_error = Status().last_error).empty(); }));
  EXPECT_EQ(last_error,
            "the tunnel connection failed: websocket: a frame did not open: cipher: message authentication failed");
  const std::string logged = err.Take();
  std::size_t warnings = 0;
  for (std::size_t at = logged.find("WARN"); at != std::string::npos; at = logged.find("WARN", at + 1)) {
    const std::string line = logged.substr(at, logged.find('\n', at) - at);
    if (line.find("did not open") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find("tunnel=" + tunnel_->Hash), std::string::npos) << line;
    EXPECT_NE(line.find("message authentication failed"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1u) << logged;
}

// A receiver chooses its close reason freely. Whatever it holds, the log, GET /status and the
// status screen show it escaped: no line break that forges a line, no escape sequence that
// steers the terminal, no byte that is not text.
TEST_F(HostileReceiver, ACloseReasonReachesLogAndStatusOnlyEscaped) {
  struct Case {
    std::string name;
    std::string reason;
    std::string shown;  // the reason as the last error and the log line show it
  };
  const std::vector<Case> cases = {
      {"a forged log line", "target unreachable\n2026/12/16 12:00:00 ERROR forged",
       "target unreachable\\n2026/12/16 12:00:00 ERROR forged"},
      {"a carriage return over the line", "ok\rREWRITTEN", "ok\\rREWRITTEN"},
      {"ANSI colour and screen clearing", "\x1b[31mred\x1b[0m\x1b[2J", "\\x1b[31mred\\x1b[0m\\x1b[2J"},
      {"the one-byte CSI (C1)", "\xc2\x9b" "2J cleared", "\\u009b2J cleared"},
      {"bell, backspace, delete, NUL", std::string("a\x07\x08\x7f\0z", 6), "a\\x07\\x08\\x7f\\x00z"},
      {"a title-setting OSC", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
  };
  std::mutex mutex;
  std::size_t next = 0;
  StandIn receiver([&](ws::WebSocketPtr socket, testing::FramePeer&) -> asio::awaitable<void> {
    std::string reason;
    {
      std::lock_guard lock(mutex);
      reason = cases[next++ % cases.size()].reason;
    }
    (void)co_await socket->SendClose(1011, 2s, reason);
  });
  const tcp::endpoint listener = ConnectTunnel(receiver);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture;
    const ProgramRead read = ReadAsProgram(listener, "never sent");
    EXPECT_TRUE(read.end) << "the relay ends the program's connection";

    const std::string expected = "the tunnel connection failed: websocket: close 1011 (internal server error): " + c.shown;
    HostileReceiver::StatusSeen status;
    EXPECT_TRUE(testing::Eventually([&] {
      status = Status();
      return status.last_error == expected;
    })) << "GET /status answered " << status.code << ", last error " << Json(status.last_error).dump(-1, ' ', true);
    ASSERT_EQ(status.code, 200u);
    // What `farrowlink status` prints, as a table and as JSON.
    const std::string screen = cli::StatusScreen(status.body, /*colour=*/false, std::chrono::system_clock::now());
    EXPECT_TRUE(Inert(screen)) << screen;
    EXPECT_TRUE(Inert(status.body.dump(2, ' ', false, Json::error_handler_t::replace)));

    EXPECT_TRUE(capture.WaitForLines("proxy error"));
    const std::string logged = capture.Text();
    std::size_t lines = 0;
    for (std::size_t start = 0; start < logged.size();) {
      const std::size_t end = std::min(logged.find('\n', start), logged.size());
      const std::string line = logged.substr(start, end - start);
      start = end + 1;
      if (line.find("proxy error") == std::string::npos) continue;
      ++lines;
      EXPECT_TRUE(Inert(line)) << line;
      EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    }
    EXPECT_GE(lines, 1u);
  }
}

}  // namespace
}  // namespace farrowlink::client::endpoints
