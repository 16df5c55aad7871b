// The command line's exchange when the service is missing, silent, refuses without reading, or
// answers what cannot be opened.
#include "cli/control_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "client/control/channel.h"
#include "lib/build/build.h"
#include "support/scoped_env.h"

namespace farrowlink::cli {
namespace {

TEST(ControlClient, MissingServiceSaysItIsNotRunningAndHowToStartIt) {
  const std::string id = "ctlclient-absent-" + std::to_string(::getpid());
  testing::ScopedEnv ipc("FARROWLINK_IPC_ID", id);
  const std::string expected = "The FarrowLink client service is not running (no control socket at "
                               "/run/farrowlink/farrowlink_" + id + ".sock or /tmp/farrowlink_" + id +
                               ".sock). Start it with `sudo farrowlink listener client` (or your service manager).";
  auto response = MakeRequest("GET", "/profiles");
  ASSERT_FALSE(response);
  // Both places a service may listen are named: its runtime directory first, then /tmp.
  EXPECT_EQ(response.error().text(), expected);
  EXPECT_TRUE(IsNoService(response.error()));
  EXPECT_EQ(DescribeResponse(response).exit_code, 1);

  // A socket file left behind by a service that is gone is no service either, and is named
  // for what it is.
  const std::string stale = client::control::SocketPath(id);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, stale.data(), stale.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(listener);
  response = MakeRequest("GET", "/profiles");
  ::unlink(stale.c_str());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "The FarrowLink client service is not running (stale control socket at " + stale +
                                         ": nobody serves it). Start it with `sudo farrowlink listener client` (or "
                                         "your service manager).");
  EXPECT_TRUE(IsNoService(response.error()));
}

TEST(ControlClient, AFailureFromAServiceOfAnotherVersionSaysBothVersions) {
  const auto other = ParseResponse("HTTP/1.1 404 Not Found\r\nX-Farrowlink-Version: v0.0.1\r\n\r\n404 page not found");
  ASSERT_TRUE(other);
  EXPECT_EQ(ServiceVersion(*other), "v0.0.1");
  EXPECT_EQ(DescribeResponse(other).text,
            "Request failed: 404 404 page not found (the client service runs version v0.0.1, this command is version " +
                std::string(build::kVersion) + ": restart the service)\n");
  const auto same = ParseResponse("HTTP/1.1 404 Not Found\r\nx-farrowlink-version: " + std::string(build::kVersion) +
                                  "\r\n\r\nProfile not found");
  ASSERT_TRUE(same);
  EXPECT_EQ(DescribeResponse(same).text, "Request failed: 404 Profile not found\n");
}

TEST(ControlClient, GivesUpOnAServiceThatNeverAnswers) {
  // A listener of this user that takes the connection into its backlog and never reads.
  const std::string path = client::control::SocketPath("ctlclient-silent-" + std::to_string(::getpid()));
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto received = Exchange(path, "sealed request", std::chrono::milliseconds(300));
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().text(), "read error: no answer from the client service within 300ms");
  ::close(listener);
  ::unlink(path.c_str());
}

// A service that refuses a user answers before reading the request and closes with it unread:
// the command line's send may then fail with a broken pipe and its read end in a reset after the
// answer. What did arrive is still the answer.
TEST(ControlClient, ReadsTheRefusalOfAServiceThatClosesWithTheRequestUnread) {
  const std::string path = client::control::SocketPath("ctlclient-unread-" + std::to_string(::getpid()));
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  // Small: the whole request is in the service's queue when it closes (the read ends in a
  // reset). Large: the command line is still sending when it closes (the send breaks).
  for (const std::size_t size : {std::size_t{100}, std::size_t{8} << 20}) {
    std::thread service([listener] {
      const int connection = ::accept(listener, nullptr, nullptr);
      pollfd entry{connection, POLLIN, 0};
      ::poll(&entry, 1, 10'000);  // the request has begun to arrive
      (void)::send(connection, client::control::kPlainForbidden.data(), client::control::kPlainForbidden.size(),
                   MSG_NOSIGNAL);
      ::close(connection);
    });
    auto received = Exchange(path, std::string(size, 's'), std::chrono::seconds(10));
    service.join();
    ASSERT_TRUE(received) << size << ": " << received.error().text();
    EXPECT_EQ(*received, client::control::kPlainForbidden) << size;
    auto opened = OpenAnswer(*received);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().text().starts_with("the client service refused this user")) << opened.error().text();
  }
  ::close(listener);
  ::unlink(path.c_str());
}

TEST(ControlClient, PlainAnswersCannotBeOpenedButTheRefusalIsNamed) {
  struct Case {
    std::string_view received;
    std::string error;
  } cases[] = {
      {client::control::kPlainBadRequest, "decryption error: cipher: message authentication failed"},
      {client::control::kPlainServerError, "decryption error: cipher: message authentication failed"},
      {"short", "decryption error: ciphertext too short"},
  };
  for (const auto& c : cases) {
    auto response = OpenAnswer(c.received);
    ASSERT_FALSE(response) << c.received;
    EXPECT_EQ(response.error().text(), c.error);
  }
  auto refused = OpenAnswer(client::control::kPlainForbidden);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("the client service refused this user (uid "));
}

}  // namespace
}  // namespace farrowlink::cli
