// The Redis Sentinel settings: how the configuration file's keys decode (and refuse bad
// entries the way the other keys do), how they reach the token store's client, and how the
// store reads what the sentinels tell it.
#include "receiver/store/sentinel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/config/config.h"

namespace farrowlink::receiver {
namespace {

using Strings = std::vector<std::string>;

TEST(RedisSentinelConfig, KeysDecodeAndBadEntriesKeepTheLastGoodValues) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // a part of the reported error; empty: none
    Strings sentinels;  // after decoding over sentinels {"old:26379"}, master name "old"
    std::string master_name;
  } cases[] = {
      {"all three keys", R"({"redisSentinels": ["10.0.0.1:26379", "s2.internal:26380", "[::1]:26381"],
          "redisMasterName": "store", "redisSentinelPassword": "pw"})",
       "", {"10.0.0.1:26379", "s2.internal:26380", "[::1]:26381"}, "store"},
      {"keys without regard to case", R"({"REDISSENTINELS": ["a:1"], "redismastername": "m"})", "", {"a:1"}, "m"},
      {"null empties the list: redisHost is used again", R"({"redisSentinels": null})", "", {}, "old"},
      {"an empty list likewise", R"({"redisSentinels": []})", "", {}, "old"},
      {"no port", R"({"redisSentinels": ["a:1", "b"]})", R"("b" is not host:port)", {"old:26379"}, "old"},
      {"port out of range", R"({"redisSentinels": ["a:65536"]})", "from 1 to 65535", {"old:26379"}, "old"},
      {"port zero", R"({"redisSentinels": ["a:0"]})", "from 1 to 65535", {"old:26379"}, "old"},
      {"port not a number", R"({"redisSentinels": ["a:26379x"]})", "from 1 to 65535", {"old:26379"}, "old"},
      {"no host", R"({"redisSentinels": [":26379"]})", "names no host", {"old:26379"}, "old"},
      {"IPv6 without brackets", R"({"redisSentinels": ["::1:26379"]})", "in brackets", {"old:26379"}, "old"},
      {"host with a space", R"({"redisSentinels": ["a b:1"]})", "is not host:port", {"old:26379"}, "old"},
      {"an entry that is no text", R"({"redisSentinels": ["a:1", 5]})", "redisSentinels", {"old:26379"}, "old"},
      {"a null entry", R"({"redisSentinels": ["a:1", null]})", "redisSentinels", {"old:26379"}, "old"},
      {"not a list", R"({"redisSentinels": "a:1"})", "redisSentinels", {"old:26379"}, "old"},
      {"a master name with a space", R"({"redisMasterName": "my store"})", "redisMasterName", {"old:26379"}, "old"},
      {"an empty master name with sentinels", R"({"redisMasterName": ""})", "redisMasterName", {"old:26379"}, "old"},
      {"a bad master name keeps the last good one", R"({"redisMasterName": "", "redisSentinels": ["a:1"]})",
       "redisMasterName", {"a:1"}, "old"},
  };
  for (const Case& c : cases) {
    config::ProfileConfig profile;
    profile.RedisSentinels = {"old:26379"};
    profile.RedisMasterName = "old";
    profile.Cookie = "before";
    const std::string text = std::string(c.text).insert(1, R"("cookie": "after", )");
    const auto error = config::DecodeProfileConfig(text, profile);
    if (*c.error == '\0') EXPECT_FALSE(error) << c.name << ": " << *error;
    else EXPECT_NE(error.value_or("").find(c.error), std::string::npos) << c.name << ": " << error.value_or("(none)");
    EXPECT_EQ(profile.RedisSentinels, c.sentinels) << c.name;
    EXPECT_EQ(profile.RedisMasterName, c.master_name) << c.name;
    EXPECT_EQ(profile.Cookie, "after") << c.name << ": the rest of the file applies";
  }

  // Sentinels are asked for a master by name: without any name they are not taken.
  config::ProfileConfig fresh;
  const auto error = config::DecodeProfileConfig(R"({"redisSentinels": ["a:1"], "redisHost": "r:6379"})", fresh);
  EXPECT_NE(error.value_or("").find("redisMasterName: required with redisSentinels"), std::string::npos)
      << error.value_or("(none)");
  EXPECT_TRUE(fresh.RedisSentinels.empty());
  EXPECT_EQ(fresh.RedisHost, "r:6379");
}

// The configuration hands the token store an address and a password; with sentinels both carry
// their settings, and the store reads back exactly what the file said, passwords of any bytes
// included. Without sentinels redisHost and redisPassword pass through untouched.
TEST(RedisSentinelConfig, TheStoreReadsBackWhatTheConfigurationHandsOn) {
  struct Case {
    std::string password;
    std::string sentinel_password;
  } cases[] = {{"", ""}, {"data", ""}, {"", "sentinel"}, {"a:b@c,3:x", "12:@,"}, {std::string("\0\n", 2), "é"}};
  const Strings sentinels = {"10.0.0.1:26379", "[::1]:26380"};
  for (const Case& c : cases) {
    auto form = store::ReadSentinelForm(store::SentinelAddress("store", sentinels),
                                        store::SentinelPasswords(c.password, c.sentinel_password));
    ASSERT_TRUE(form);
    EXPECT_EQ(form->settings.sentinels, sentinels);
    EXPECT_EQ(form->settings.master_name, "store");
    EXPECT_EQ(form->password, c.password);
    EXPECT_EQ(form->settings.password, c.sentinel_password);
  }
  EXPECT_FALSE(store::ReadSentinelForm("redis.internal:6379", "pw")) << "a plain address";
  EXPECT_FALSE(store::ReadSentinelForm("/run/redis.sock", "pw"));
  EXPECT_FALSE(store::ReadSentinelForm("sentinel:store@", "0:")) << "no sentinel";
  EXPECT_FALSE(store::ReadSentinelForm("sentinel:store@a:1", "9:short")) << "a password text cut short";
}

// redisAllowedPrimaries decodes as redisSentinels does, travels to the store inside the
// address text, and a named primary matches an entry by value (an IP address in any of its
// spellings, a name in any case), never a name against an address.
TEST(RedisSentinelConfig, AllowedPrimariesDecodeReachTheStoreAndMatch) {
  struct DecodeCase {
    const char* text;
    const char* error;  // a part of the reported error; empty: none
    Strings allowed;    // after decoding over {"old:6379"}
  } decode_cases[] = {
      {R"({"redisAllowedPrimaries": ["10.0.0.5:6379", "[::1]:6380", "r.internal:6381"]})", "",
       {"10.0.0.5:6379", "[::1]:6380", "r.internal:6381"}},
      {R"({"redisallowedprimaries": null})", "", {}},
      {R"({"redisAllowedPrimaries": ["10.0.0.5:6379", "10.0.0.6"]})", R"(redisAllowedPrimaries: "10.0.0.6" is not)",
       {"old:6379"}},
      {R"({"redisAllowedPrimaries": ["a:1", null]})", "redisAllowedPrimaries", {"old:6379"}},
      {R"({"redisAllowedPrimaries": "a:1"})", "redisAllowedPrimaries", {"old:6379"}},
  };
  for (const DecodeCase& c : decode_cases) {
    config::ProfileConfig profile;
    profile.RedisAllowedPrimaries = {"old:6379"};
    const auto error = config::DecodeProfileConfig(c.text, profile);
    if (*c.error == '\0') EXPECT_FALSE(error) << c.text << ": " << *error;
    else EXPECT_NE(error.value_or("").find(c.error), std::string::npos) << c.text << ": " << error.value_or("(none)");
    EXPECT_EQ(profile.RedisAllowedPrimaries, c.allowed) << c.text;
  }

  for (const Strings& allowed : {Strings{}, Strings{"10.0.0.5:6379"}, Strings{"[::1]:6379", "r.internal:6380"}}) {
    auto form = store::ReadSentinelForm(store::SentinelAddress("store", {"s:26379", "[::2]:26379"}, allowed), "0:");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->settings.sentinels, (Strings{"s:26379", "[::2]:26379"}));
    EXPECT_EQ(form->settings.allowed_primaries, allowed);
  }
  EXPECT_FALSE(store::ReadSentinelForm("sentinel:store@a:1@", "0:")) << "an empty list is written as none";
  EXPECT_FALSE(store::ReadSentinelForm("sentinel:store@a:1@b", "0:")) << "an entry that is not host:port";

  struct MatchCase {
    const char* primary;
    bool allowed;
  } match_cases[] = {
      {"10.0.0.5:6379", true},         {"10.0.0.5:6380", false},     {"10.0.0.6:6379", false},
      {"[::1]:6379", true},            {"[0:0::0:1]:6379", true},    {"[::1]:6380", false},
      {"R.Internal:6379", true},       {"r.internal.evil:6379", false}, {"r.internal:63790", false},
      {"[::ffff:10.0.0.5]:6379", false},
  };
  const Strings allowed = {"10.0.0.5:6379", "[0::1]:6379", "r.internal:6379"};
  for (const MatchCase& c : match_cases) EXPECT_EQ(store::PrimaryAllowed(allowed, c.primary), c.allowed) << c.primary;
  EXPECT_TRUE(store::PrimaryAllowed({}, "anything:1")) << "no list: the sentinels are trusted";
}

TEST(RedisSentinelConfig, SwitchMasterMessagesNameTheNewPrimaryOfTheirMasterOnly) {
  struct Case {
    const char* message;
    std::optional<std::string> primary;
  } cases[] = {
      {"store 127.0.0.1 6379 127.0.0.1 6380", "127.0.0.1:6380"},
      {"store ::1 6379 ::1 6380", "[::1]:6380"},
      {"other 127.0.0.1 6379 127.0.0.1 6380", std::nullopt},
      {"stor 127.0.0.1 6379 127.0.0.1 6380", std::nullopt},
      {"store 127.0.0.1 6379 127.0.0.1", std::nullopt},
      {"store 127.0.0.1 6379 127.0.0.1 port", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(store::SwitchedPrimary(c.message, "store"), c.primary) << c.message;
}

}  // namespace
}  // namespace farrowlink::receiver
