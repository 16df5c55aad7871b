// The namespaces are entered before GoogleTest starts any thread: unshare refuses to move a
// multi-threaded process into a new mount namespace.
#include <gtest/gtest.h>

#include "support/netns.h"

int main(int argc, char** argv) {
  farrowlink::testing::EnterPrivateNamespaces();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
