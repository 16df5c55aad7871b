// The load tests' entry point.
//
// The test process, the receiver and the echo target each hold thousands of sockets, so the
// descriptor limit is raised to the hard limit first, before any child starts: children inherit
// it. Started with --echo-service, this executable is the echo target instead, in a process of
// its own so that the target's descriptors do not count against the test's.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "support/echo_service.h"

namespace {

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Prints the TCP echo port on a line of its own, then serves until standard input ends: the test
// closes it, or it ends with the test process however that goes.
int ServeEcho() {
  farrowlink::testing::EchoServices echo;
  std::printf("%u\n", static_cast<unsigned>(echo.tcp_port()));
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  if (argc == 2 && std::string_view(argv[1]) == "--echo-service") return ServeEcho();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
