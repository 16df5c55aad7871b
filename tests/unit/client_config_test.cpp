// The client service settings as the environment gives them.
#include "client/config/config.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/scoped_env.h"

namespace farrowlink::client::config {
namespace {

using farrowlink::testing::ScopedEnv;

constexpr const char* kInsecure = "FARROWLINK_SERVICE_ALLOW_INSECURE_ENDPOINTS";
constexpr const char* kPort = "FARROWLINK_SERVICE_LISTENER_PORT";
constexpr const char* kIpcId = "FARROWLINK_IPC_ID";

// Passing nullopt takes each variable out of the environment for the test's duration, so a value
// exported in the developer's shell cannot hide a default.
TEST(ClientConfig, DefaultsWhenNothingIsSet) {
  ScopedEnv a(kInsecure, std::nullopt), b(kPort, std::nullopt), c(kIpcId, std::nullopt);
  const Config config = Get();
  EXPECT_FALSE(config.ServiceAllowInsecureEndpoints);
  EXPECT_EQ(config.ServiceListenPort, 9991);
  EXPECT_EQ(config.IpcId, "default");
}

// Matching is by exact spelling: "True" and "TRUE" count but "tRUE" does not, and a leading space
// is enough to spoil "true". An unknown word yields the default, false, with no error for the
// caller.
TEST(ClientConfig, BooleansTakeOnlyTheirWordsAndFallBackSilently) {
  struct Case {
    const char* value;
    bool expected;
  } cases[] = {
      {"1", true},      {"t", true},      {"T", true},       {"TRUE", true},   {"true", true},  {"True", true},
      {"0", false},     {"f", false},     {"FALSE", false},  {"False", false}, {"yes", false}, {"on", false},
      {"tRUE", false},  {" true", false}, {"", false},
  };
  for (const auto& c : cases) {
    ScopedEnv set(kInsecure, c.value);
    EXPECT_EQ(Get().ServiceAllowInsecureEndpoints, c.expected) << '"' << c.value << '"';
  }
}

// Overflow falls back instead of clamping: 9223372036854775807 is kept, and one more gives 9991.
// The sign is part of the number, so "-1" comes through as -1; the setting is not held to the
// range of real ports.
TEST(ClientConfig, PortIsAStrictDecimalWithinSixtyFourBits) {
  struct Case {
    const char* value;
    std::int64_t expected;
  } cases[] = {
      {"9000", 9000},
      {"+9000", 9000},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 9991},
      {"90a0", 9991},
      {" 9000", 9991},
      {"9000 ", 9991},
      {"", 9991},
      {"+", 9991},
      {"0x10", 9991},
  };
  for (const auto& c : cases) {
    ScopedEnv set(kPort, c.value);
    EXPECT_EQ(Get().ServiceListenPort, c.expected) << '"' << c.value << '"';
  }
}

// Only an unset id becomes "default". The port differs: there an empty value counts as unparsable
// and gives 9991.
TEST(ClientConfig, AnIdSetEmptyStaysEmpty) {
  {
    ScopedEnv set(kIpcId, "work");
    EXPECT_EQ(Get().IpcId, "work");
  }
  ScopedEnv set(kIpcId, "");
  EXPECT_EQ(Get().IpcId, "");
}

TEST(ClientConfig, LogGroupHoldsTheTwoServiceSettingsOnly) {
  Config config;
  config.ServiceAllowInsecureEndpoints = true;
  config.ServiceListenPort = 9000;
  config.IpcId = "secret-id";
  const log::AttrList attrs = config.LogAttrs();
  // Fatal on a mismatch, because the lines below index both entries. A size of two also proves
  // that IpcId, set above, is left out.
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].key, "config.serviceAllowInsecureEndpoints");
  EXPECT_EQ(attrs[0].value, "true");
  EXPECT_EQ(attrs[1].key, "config.serviceListenPort");
  EXPECT_EQ(attrs[1].value, "9000");
}

}  // namespace
}  // namespace farrowlink::client::config
