// The command line's exchange when the service is missing, silent, or answers what cannot be
// opened.
#include "cli/control_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "client/control/channel.h"
#include "support/scoped_env.h"

namespace farrowlink::cli {
namespace {

TEST(ControlClient, MissingServiceIsAConnectionErrorNamingTheSocket) {
  const std::string id = "ctlclient-absent-" + std::to_string(::getpid());
  testing::ScopedEnv ipc("FARROWLINK_IPC_ID", id);
  auto response = makeRequest("GET", "/profiles");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(),
            "connection error: dial unix /tmp/farrowlink_" + id + ".sock: connect: No such file or directory");
  EXPECT_EQ(describeResponse(response).exit_code, 1);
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

  auto received = exchange(path, "sealed request", std::chrono::milliseconds(300));
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().text(), "read error: no answer from the client service within 300ms");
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
    auto response = openAnswer(c.received);
    ASSERT_FALSE(response) << c.received;
    EXPECT_EQ(response.error().text(), c.error);
  }
  auto refused = openAnswer(client::control::kPlainForbidden);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("the client service refused this user (uid "));
}

}  // namespace
}  // namespace farrowlink::cli
