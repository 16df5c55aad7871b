// A failed open counted under its reason, read from the dialler's error text: the status of a
// refusal wherever the text puts it, and anything unforeseen under "other", never a wrong reason.
#include <gtest/gtest.h>

#include "lib/flow/counters.h"

namespace farrowlink::flow {
namespace {

TEST(OpenFailureKind, EachDiallerTextReadsAsItsReason) {
  struct Case {
    std::string text;
    OpenFailure reason;
    unsigned status;
  } cases[] = {
      {"the receiver refused the tunnel: 401 Unauthorized", OpenFailure::kRefused, 401},
      {"the receiver refused the tunnel: 403 Forbidden: role ops needed", OpenFailure::kRefused, 403},
      {"the receiver refused the tunnel: receiver at capacity (503)", OpenFailure::kRefused, 503},
      {"the receiver refused the tunnel: 99", OpenFailure::kRefused, 0},
      {"the receiver refused the tunnel: 4040", OpenFailure::kRefused, 0},
      {"websocket dial failed: dial tcp 127.0.0.1:1: Connection refused", OpenFailure::kDialFailed, 0},
      {"key exchange failed: websocket: close 1006 (abnormal closure): unexpected EOF",
       OpenFailure::kKeyExchangeFailed, 0},
      {"Could not find tunnel for: 3f2a", OpenFailure::kNotLoggedIn, 0},
      {"internal profile not found with the given hash", OpenFailure::kNotLoggedIn, 0},
      {"the tunnel connection failed: key exchange failed", OpenFailure::kOther, 0},
      {"", OpenFailure::kOther, 0},
  };
  for (const Case& c : cases) {
    const OpenFailureKind kind = ClassifyOpenFailure(c.text);
    EXPECT_EQ(kind.reason, c.reason) << c.text;
    EXPECT_EQ(kind.status, c.status) << c.text;
  }
}

}  // namespace
}  // namespace farrowlink::flow
