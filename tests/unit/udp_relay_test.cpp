/*
 * Runs each end of the UDP relay inside the test process, between loopback UDP sockets and a
 * websocket pair whose far end the test plays by hand. A starter coroutine builds the sockets,
 * spawns the relay's Run and returns a bundle with a frame peer that shares its key. A test then
 * pushes data in on one side, checks what comes out on the other, closes or breaks the connection
 * and collects Run's status. Log lines are counted after RunAsync returns, because by then the
 * test has waited for the relay to end.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "lib/flow/udp.h"
#include "lib/pqc/frame.h"
#include "support/async_net.h"
#include "support/capture.h"
#include "support/frame_peer.h"
#include "support/log_capture.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::flow {
namespace {

using namespace std::chrono_literals;
using testing::RunAsync;
using testing::Spawned;
using asio::ip::udp;
using testing::Bytes;
using testing::RandomKey;
using testing::Text;
using Peer = testing::FramePeer;
// Makes an awaited Asio operation return its error code beside its result instead of throwing, so
// a test can check or ignore a failure where it happens.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Waits for one datagram and returns exactly its bytes. The default room is larger than an IPv4
// UDP payload can be (65507 bytes), so nothing is cut off here and a short result comes from the
// sender. An empty datagram gives an empty vector with no error.
asio::awaitable<Bytes> ReceiveDatagram(udp::socket& socket, std::size_t room = 65536) {
  Bytes bytes(room);
  udp::endpoint sender;
  auto [ec, n] = co_await socket.async_receive_from(asio::buffer(bytes), sender, kTuple);
  EXPECT_FALSE(ec) << ec.message();
  bytes.resize(n);
  co_return bytes;
}

// Takes its arguments by reference, so they must live until the send completes. Awaiting the call
// in the same expression is enough, since a temporary such as Text("hello") lasts until that
// expression ends.
asio::awaitable<void> SendDatagram(udp::socket& socket, const udp::endpoint& to, const Bytes& bytes) {
  auto [ec, n] = co_await socket.async_send_to(asio::buffer(bytes), to, kTuple);
  EXPECT_FALSE(ec) << ec.message();
}

// The client's relay over the tunnel's UDP socket, with a Peer at the websocket's far end.
struct ClientRelay {
  udp::endpoint tunnel;  // where local programs send
  UdpClientRelay relay;
  Peer peer;
  // Null until the starter has put the relay in place. As the last member it is destroyed first,
  // before the relay and the peer it works with.
  std::unique_ptr<Spawned<Status>> run;
};

// The default read timeout is meant to stay out of the way; the timeout test passes 100ms instead.
// The relay gets the client end of the pair and the peer the server end, with the same key.
asio::awaitable<ClientRelay> StartClientRelay(asio::any_io_executor io, pqc::FrameKey key,
                                              std::chrono::steady_clock::duration read_timeout = 30s) {
  auto socket = testing::LoopbackUdp(io);
  // Read before the socket is moved into the relay; afterwards this object no longer has an
  // address to give.
  const auto tunnel = socket.local_endpoint();
  auto pair = co_await testing::MakeWebSocketPair(io);
  auto relay = NewUdpBidirectionalClientConnection(std::move(socket), pair.client, key, read_timeout);
  EXPECT_TRUE(relay.has_value());
  ClientRelay client{tunnel, *relay, Peer{pair.server, key}, nullptr};
  client.run = std::make_unique<Spawned<Status>>(io, client.relay->Run());
  co_return client;
}

// The relay has one UDP socket for all local programs, so the last sender decides where a reply
// goes. Waiting for each datagram at the peer before replying shows that the relay has read it;
// without that wait the reply could overtake the change of sender.
TEST(UdpClientRelay, RepliesGoToTheLocalProgramThatSentLast) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto client = co_await StartClientRelay(io, key);
    auto a = testing::LoopbackUdp(io), b = testing::LoopbackUdp(io);

    co_await SendDatagram(a, client.tunnel, Text("from a"));
    EXPECT_EQ(co_await client.peer.Receive(), Text("from a"));
    co_await SendDatagram(b, client.tunnel, Text("from b"));
    EXPECT_EQ(co_await client.peer.Receive(), Text("from b"));
    EXPECT_TRUE(co_await client.peer.Send(Text("reply 1")));
    EXPECT_EQ(co_await ReceiveDatagram(b), Text("reply 1"));

    co_await SendDatagram(a, client.tunnel, Text("a again"));
    EXPECT_EQ(co_await client.peer.Receive(), Text("a again"));
    EXPECT_TRUE(co_await client.peer.Send(Text("reply 2")));
    EXPECT_EQ(co_await ReceiveDatagram(a), Text("reply 2"));  // a's first: reply 1 went to b only

    // Closing from the far end is the ordinary way for the relay to finish, and Run then reports
    // success.
    co_await client.peer.Close();
    auto status = co_await client.run->Get();
    EXPECT_TRUE(status && *status);
  });
}

TEST(UdpClientRelay, DropsARepliesThatComesBeforeAnyLocalProgram) {
  testing::LogCapture capture;
  RunAsync([&capture](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto client = co_await StartClientRelay(io, key);
    EXPECT_TRUE(co_await client.peer.Send(Text("too early")));
    // The log line proves that the early reply has been handled. If the program sent before that,
    // the relay might already know an address when it reads "too early" and would deliver it.
    EXPECT_TRUE(co_await testing::WaitForLog(capture, "⚠️ No active UDP clients available"));

    auto a = testing::LoopbackUdp(io);
    co_await SendDatagram(a, client.tunnel, Text("hello"));
    EXPECT_EQ(co_await client.peer.Receive(), Text("hello"));
    EXPECT_TRUE(co_await client.peer.Send(Text("in time")));
    EXPECT_EQ(co_await ReceiveDatagram(a), Text("in time"));
    co_await client.peer.Close();
    (void)co_await client.run->Get();
  });
  // One program sent one datagram, so one address is announced. The 7 bytes are "in time"; the 9
  // bytes of "too early" must not show up as sent.
  EXPECT_EQ(capture.CountLines("📍 Active UDP client: 127.0.0.1:"), 1u);
  EXPECT_EQ(capture.CountLines("📤 WebSocket -> UDP: 7 bytes sent to 127.0.0.1:"), 1u);
}

TEST(UdpClientRelay, EmptyAndOversizedDatagrams) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto client = co_await StartClientRelay(io, key);
    auto a = testing::LoopbackUdp(io);

    // An empty datagram crosses as a 28-byte frame and comes back as an empty datagram.
    co_await SendDatagram(a, client.tunnel, {});
    // Takes the raw frame instead of an opened one, to see its size. 28 bytes is what a frame adds
    // to its content: in the receiver test the 6-byte "answer" crosses as 34.
    auto frame = co_await client.peer.ReceiveFrame();
    CO_ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->size(), 28u);
    auto opened = pqc::Decrypt(key, *frame);
    EXPECT_TRUE(opened && opened->empty());
    EXPECT_TRUE(co_await client.peer.Send({}));
    EXPECT_EQ((co_await ReceiveDatagram(a)).size(), 0u);

    // Only the first 32768 bytes of a longer datagram are read.
    Bytes big(40000);
    // Random content makes a shifted or repeated block show up in the comparison, which a constant
    // fill would hide.
    RAND_bytes(big.data(), static_cast<int>(big.size()));
    co_await SendDatagram(a, client.tunnel, big);
    // The comparison covers the length too: of 40000 bytes the last 7232 are gone, since a
    // datagram read into a smaller buffer loses its tail.
    EXPECT_EQ(co_await client.peer.Receive(), Bytes(big.begin(), big.begin() + 32768));

    co_await client.peer.Close();
    (void)co_await client.run->Get();
  });
}

// A datagram that does not open is dropped and the next one goes through: datagrams are
// independent, and losing one is what UDP allows. The first drop is a WARN line; later ones are
// only counted, and the count is one more line when the relay ends, so a peer that sends many
// cannot flood the log.
TEST(UdpClientRelay, DatagramsThatDoNotOpenAreDroppedWithOneWarningAndACount) {
  // Captures the stderr descriptor itself, so the test counts the lines that are really written
  // there.
  testing::CaptureFd err(STDERR_FILENO);
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto client = co_await StartClientRelay(io, key);
    auto program = testing::LoopbackUdp(io);
    co_await SendDatagram(program, client.tunnel, Text("hello"));
    EXPECT_EQ(co_await client.peer.Receive(), Text("hello"));

    Bytes altered = testing::FrameOf(key, Text("lost"));
    // Flips one bit in the first byte after the nonce. The frame keeps its length and key, so it
    // is the authentication check that rejects it.
    altered[pqc::kNonceSize] ^= 0x01;
    // Three ways to fail: altered content, fewer bytes than a nonce, and a frame sealed with
    // another key. The altered one has to come first, because the single warning describes the
    // first drop and its text is checked below.
    const Bytes bad[] = {altered, Bytes(5, 0x01), testing::FrameOf(RandomKey(), Text("not for you"))};
    // The relay reads messages in order, so the arrival of "next" proves that the bad frame before
    // it was handled and did not end the relay.
    for (const Bytes& frame : bad) {
      EXPECT_TRUE(co_await client.peer.ws->WriteBinary(frame));
      EXPECT_TRUE(co_await client.peer.Send(Text("next")));
      EXPECT_EQ(co_await ReceiveDatagram(program), Text("next"));
    }
    co_await client.peer.Close();
    auto status = co_await client.run->Get();
    EXPECT_TRUE(status && *status);
  });
  const std::string logged = err.Take();
  // One newline for the warning and one for the count. The count of 3 includes the drop that was
  // already warned about.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
  const std::string first = logged.substr(0, logged.find('\n'));
  EXPECT_TRUE(first.find("WARN") != std::string::npos && first.find("tunnel=test") != std::string::npos &&
              first.find("cipher: message authentication failed") != std::string::npos)
      << first;
  const std::string count = logged.substr(logged.find('\n') + 1);
  EXPECT_TRUE(count.find("WARN") != std::string::npos && count.find("count=3") != std::string::npos) << count;
}

// The timeout is visible to the far end as a close code and to the maintainer in the log, but not
// in Run's status, which stays a success.
TEST(UdpClientRelay, EndsAfterItsReadTimeoutAndReportsSuccessAnyway) {
  testing::LogCapture capture;
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto client = co_await StartClientRelay(io, key, 100ms);
    // No local program sends: the relay ends and tells the receiver with a normal closure.
    auto closed = co_await client.peer.ws->Read();
    CO_ASSERT_TRUE(!closed.has_value());
    EXPECT_EQ(closed.error().kind, ws::ReadFailure::Kind::kPeerClosed);
    EXPECT_EQ(closed.error().close_code, 1000);
    auto status = co_await client.run->Get();
    EXPECT_TRUE(status && *status);
    (void)client.peer.ws->CloseConnection();
  });
  EXPECT_EQ(capture.CountLines("❌ UDP -> WebSocket - Error reading from UDP: read udp 127.0.0.1:"), 1u);
  EXPECT_EQ(capture.CountLines(": i/o timeout"), 1u);
  EXPECT_EQ(capture.CountLines("🔒 Initiating UDP connection cleanup"), 1u);
  EXPECT_EQ(capture.CountLines("✅ UDP connections cleaned up"), 1u);
}

TEST(UdpClientRelay, ReportsSuccessAfterTheWebsocketBreaks) {
  testing::LogCapture capture;
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto client = co_await StartClientRelay(io, key);
    // The peer vanishes without a closing handshake.
    (void)client.peer.ws->CloseConnection();
    // Returns once the relay has noticed the lost connection, so its log line is there to be
    // counted.
    auto status = co_await client.run->Get();
    EXPECT_TRUE(status && *status);
  });
  EXPECT_EQ(capture.CountLines("❌ WebSocket read failed: websocket: close 1006 (abnormal closure)"), 1u);
}

// This process's TCP socket whose local port is port; -1 if there is none.
int TcpSocketWithLocalPort(unsigned short port) {
  // Starts after the three standard streams. Numbers that are closed or belong to plain files make
  // getsockname fail and are passed over.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int type = 0;
    socklen_t type_length = sizeof type;
    // TCP and UDP ports are numbered separately, so a UDP socket could hold the same number; the
    // SO_TYPE test rules that out. The other end of the connection has this number as its remote
    // port and does not match.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 &&
        type == SOCK_STREAM)
      return fd;
  }
  return -1;
}

TEST(UdpClientRelay, AWebsocketThatCannotBeWrittenEndsTheRelayWithTheWriteError) {
  testing::LogCapture capture;
  RunAsync([&capture](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto client = co_await StartClientRelay(io, key);
    // The relay's own end can no longer send, as after a broken pipe; its reads still work,
    // so the failure that ends the relay is the write of the next datagram.
    const std::string relay_address = client.peer.ws->RemoteAddress();
    const auto port = static_cast<unsigned short>(std::stoi(relay_address.substr(relay_address.rfind(':') + 1)));
    const int relay_socket = TcpSocketWithLocalPort(port);
    CO_ASSERT_TRUE(relay_socket >= 0);
    ::shutdown(relay_socket, SHUT_WR);

    auto program = testing::LoopbackUdp(io);
    co_await SendDatagram(program, client.tunnel, Text("lost"));
    // Confirms that the write failed before the status is collected, so the relay did not end for
    // some other reason first.
    EXPECT_TRUE(co_await testing::WaitForLog(capture, "❌ WebSocket write failed:"));
    auto status = co_await client.run->Get();
    EXPECT_TRUE(status && *status) << "the client's relay reports success however it ended";
    // The peer never gets the datagram: it sees the connection end instead.
    auto ended = co_await client.peer.ws->Read();
    EXPECT_FALSE(ended.has_value());
    (void)client.peer.ws->CloseConnection();
  });
  EXPECT_EQ(capture.CountLines("❌ WebSocket write failed:"), 1u);
  // A datagram whose write failed must not be logged as sent.
  EXPECT_EQ(capture.CountLines("📤 UDP -> WebSocket:"), 0u);
  EXPECT_EQ(capture.CountLines("✅ UDP connections cleaned up"), 1u);
}

// The receiver's relay over a UDP socket connected to target, with a Peer for the client.
struct ReceiverRelay {
  UdpReceiverRelay relay;
  Peer peer;
  std::unique_ptr<Spawned<Status>> run;
};

asio::awaitable<ReceiverRelay> StartReceiverRelay(asio::any_io_executor io, pqc::FrameKey key,
                                                  const udp::endpoint& target) {
  udp::socket socket(io, udp::v4());
  // Connecting a UDP socket sends nothing. It fixes the destination, so the relay needs no address
  // per datagram, and lets the kernel report ICMP errors on this socket.
  socket.connect(target);
  auto pair = co_await testing::MakeWebSocketPair(io);
  auto relay = NewUdpBidirectionalReceiverConnection(std::move(socket), pair.server, key, 0s);
  EXPECT_TRUE(relay.has_value());
  ReceiverRelay receiver{*relay, Peer{pair.client, key}, nullptr};
  receiver.run = std::make_unique<Spawned<Status>>(io, receiver.relay->Run());
  co_return receiver;
}

// The short and the text message are sent ahead of the good one, so that "query" reaching the
// target also shows that neither of them stopped the relay.
TEST(UdpReceiverRelay, CarriesDatagramsAndDropsShortMessages) {
  testing::LogCapture capture;
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    auto target = testing::LoopbackUdp(io);
    auto receiver = co_await StartReceiverRelay(io, key, target.local_endpoint());

    EXPECT_TRUE(co_await receiver.peer.ws->WriteBinary(Bytes(5, 0x01)));
    EXPECT_TRUE(co_await receiver.peer.ws->Write(ws::MessageType::kText, Text("text")));
    EXPECT_TRUE(co_await receiver.peer.Send(Text("query")));
    // The target's first datagram is the one good frame.
    Bytes room(65536);
    udp::endpoint relay_address;
    // The relay's socket has a port chosen by the system, so the test learns it from this datagram
    // and answers there.
    auto [ec, n] = co_await target.async_receive_from(asio::buffer(room), relay_address, kTuple);
    CO_ASSERT_TRUE(!ec);
    EXPECT_EQ(Bytes(room.begin(), room.begin() + n), Text("query"));

    co_await SendDatagram(target, relay_address, Text("answer"));
    EXPECT_EQ(co_await receiver.peer.Receive(), Text("answer"));

    co_await receiver.peer.Close();
    auto status = co_await receiver.run->Get();
    EXPECT_TRUE(status && *status);
  });
  // Each message leaves its own trace: the 5-byte one fails to open, the text one is reported by
  // its opcode, 1, and "query" is the only 5 bytes sent on. The answer is read as 6 bytes and
  // leaves as a 34-byte frame.
  EXPECT_EQ(capture.CountLines("❌ Decryption failed: cipher: encrypted message is smaller than the nonce"), 1u);
  EXPECT_EQ(capture.CountLines("⚠️ Unexpected WebSocket message type: 1"), 1u);
  EXPECT_EQ(capture.CountLines("📤 WebSocket -> UDP: 5 bytes sent"), 1u);
  EXPECT_EQ(capture.CountLines("📥 Read 6 bytes from UDP"), 1u);
  EXPECT_EQ(capture.CountLines("📤 UDP -> WebSocket: 34 bytes sent"), 1u);
}

TEST(UdpReceiverRelay, ATargetThatRefusesEndsTheRelayWithNoStatusClose) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    const auto key = RandomKey();
    udp::endpoint gone;
    {
      // Binding a port and letting the socket go at the end of the block gives an address where
      // nothing listens.
      auto target = testing::LoopbackUdp(io);
      gone = target.local_endpoint();
    }
    auto receiver = co_await StartReceiverRelay(io, key, gone);
    // The datagram draws an ICMP port-unreachable, which fails the connected socket's read.
    EXPECT_TRUE(co_await receiver.peer.Send(Text("anyone?")));
    auto closed = co_await receiver.peer.ws->Read();
    CO_ASSERT_TRUE(!closed.has_value());
    EXPECT_EQ(closed.error().kind, ws::ReadFailure::Kind::kPeerClosed);
    // 1005 stands for a close frame without a code; it is not itself sent. The client relay's
    // timeout, by contrast, closes with 1000.
    EXPECT_EQ(closed.error().close_code, 1005);
    auto status = co_await receiver.run->Get();
    EXPECT_TRUE(status && *status);
    (void)receiver.peer.ws->CloseConnection();
  });
}

}  // namespace
}  // namespace farrowlink::flow
