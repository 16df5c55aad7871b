/*
 * Checks how JSON text becomes the receiver's settings, first through the decoders alone and then
 * through a Configuration that loads a file from a temporary directory. The fixture's tests often
 * load several files into one object, because what one load leaves for the next is part of the
 * behaviour: kept values, replaced tunnels, a refused file. Tunnels are looked up by the
 * identifier GetTunnelId computes, and profiles are chosen by role. Environment variables come in
 * for the store's passwords, which they override at load, and for the debug switch, which is read
 * without any file.
 */
#include "receiver/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/util/hash.h"
#include "receiver/store/sentinel.h"
#include "support/capture.h"
#include "support/scoped_env.h"
#include "support/process.h"

namespace farrowlink::receiver::config {
namespace {

using namespace std::chrono_literals;

TEST(ConfigDecode, KeysMatchWithoutCaseAndAbsentKeysKeepTheirValues) {
  ProfileConfig profile;
  profile.Authz = true;
  profile.Cookie = "old";
  // Decoding writes over the profile it is given instead of starting from a blank one. A key it
  // does not know is passed over without an error.
  auto error = DecodeProfileConfig(R"({"COOKIE": "session", "RedisHOST": "redis:6379", "unknown": 1})", profile);
  EXPECT_FALSE(error);
  EXPECT_EQ(profile.Cookie, "session");
  EXPECT_EQ(profile.RedisHost, "redis:6379");
  EXPECT_TRUE(profile.Authz) << "a key the file leaves out keeps its value";
}

// There are two kinds of failure. Text that does not parse changes nothing, even where a complete
// key came before the break; a value of the wrong type is reported but costs only its own field,
// whichever side of it the other keys stand.
TEST(ConfigDecode, FailuresChangeWhatTheyMust) {
  struct Case {
    const char* name;
    const char* text;
    bool reports_error;
    std::string cookie;  // after decoding over cookie "before", expiry 5ns
    std::int64_t expiry;
  } cases[] = {
      {"syntax error changes nothing", R"({"cookie": "after", )", true, "before", 5},
      {"empty file changes nothing", "", true, "before", 5},
      {"truncated file changes nothing", R"({"cookie": "after")", true, "before", 5},
      {"wrong type leaves its field, rest applies", R"({"cookie": "after", "redisExpiry": "1h"})", true, "after", 5},
      {"fraction is not an integer", R"({"redisExpiry": 1.5, "cookie": "after"})", true, "after", 5},
      {"an hour in nanoseconds", R"({"redisExpiry": 3600000000000})", false, "before", 3600000000000},
      {"null leaves the field", R"({"cookie": null})", false, "before", 5},
      {"trailing content after the first value is not read", R"({"cookie": "after"} garbage)", false, "after", 5},
  };
  for (const auto& c : cases) {
    ProfileConfig profile;
    profile.Cookie = "before";
    // The starting value is not zero, so a field left alone can be told from one that was reset.
    profile.RedisTokenExpiry = 5ns;
    const auto error = DecodeProfileConfig(c.text, profile);
    EXPECT_EQ(error.has_value(), c.reports_error) << c.name << ": " << error.value_or("");
    EXPECT_EQ(profile.Cookie, c.cookie) << c.name;
    EXPECT_EQ(profile.RedisTokenExpiry.count(), c.expiry) << c.name;
  }
}

TEST(ConfigDecode, TunnelEntriesFeedBothViewsAndListsKeepNullApartFromEmpty) {
  const char* text = R"({
    "tunnels": [
      {"hostname": "db.internal", "listenPort": 5432, "transport": "tcp", "targetHost": "10.0.0.5",
       "targetPort": 5432, "tunnelId": "ignored", "friendlyName": "DB", "roles": ["ops"], "details": []},
      {"hostname": "dns.internal", "listenPort": "53", "transport": "udp"}
    ],
    "redis": {"host": "r", "port": 6379}
  })";
  TunnelConfig internal;
  ProfileConfig external;
  // An error does not mean that nothing was decoded: both calls report the port given as a string,
  // and both results are still used below.
  EXPECT_TRUE(DecodeTunnelConfig(text, internal)) << "the string port is a type error";
  EXPECT_TRUE(DecodeProfileConfig(text, external));
  ASSERT_TRUE(internal.Tunnels && internal.Tunnels->size() == 2);
  EXPECT_EQ((*internal.Tunnels)[0].TargetHost, "10.0.0.5");
  EXPECT_EQ((*internal.Tunnels)[1].ListenPort, 0) << "the wrong-typed field stays empty";
  EXPECT_EQ((*internal.Tunnels)[1].Transport, "udp") << "the rest of the entry applies";
  EXPECT_EQ(internal.Redis, (Redis{"r", 6379}));

  // The ordered JSON type keeps keys in the order they were written, so the comparison covers
  // order as well. The target host, target port and tunnel id are absent from this outward form,
  // missing texts are written as empty strings, and the empty details list stays a list.
  nlohmann::ordered_json out = (*external.Profile)[0];
  EXPECT_EQ(out.dump(),
            R"({"hostname":"db.internal","listenPort":5432,"transport":"tcp","friendlyName":"DB","iconUrl":"",)"
            R"("action":"","details":[],"roles":["ops"]})");
  // This entry names no roles, which is written as null and not as an empty list.
  nlohmann::ordered_json second = (*external.Profile)[1];
  EXPECT_TRUE(second["roles"].is_null());
}

// The directory must be declared before the configuration, whose initialiser uses its path.
// Members are destroyed in reverse order, so the directory also outlives the configuration.
class ConfigFile : public ::testing::Test {
 protected:
  // The result of the load is dropped here; tests that need it call config_.Load() themselves.
  void Load(const std::string& text) {
    dir_.Write("config.json", text);
    config_.Load();
  }
  farrowlink::testing::TempDir dir_;
  Configuration config_{dir_.path() + "/config.json"};
};

TEST_F(ConfigFile, TunnelIdentifiersAreComputedAndEachEntryKeepsItsOwnRoles) {
  Load(R"({"tunnels": [
      {"hostname": "db.internal", "listenPort": 5432, "targetHost": "db", "tunnelId": "forged", "roles": ["ops"]},
      {"hostname": "db.internal", "listenPort": 6543, "transport": "udp", "targetHost": "dns", "roles": ["dev"]},
      {"hostname": "open.internal", "listenPort": 1, "targetHost": "open"}]})");
  const std::string id = GetTunnelId("db.internal", 5432);
  // The identifier is the SHA-256 of host name, colon and listening port, written as 64 hex
  // digits. The transport has no part in it.
  EXPECT_EQ(id, util::Sha256Hex("db.internal:5432"));
  EXPECT_EQ(id.size(), 64u);
  auto tunnel = config_.GetTunnelForHash(id);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->TargetHost, "db");
  EXPECT_EQ(tunnel->TunnelId, id);
  // The id written in the file is replaced by the computed one, so a file cannot choose the id
  // under which its tunnel is found.
  EXPECT_FALSE(config_.GetTunnelForHash("forged"));
  EXPECT_EQ(config_.GetTunnelForHash("nope").error().text(), "InternalTunnelConfig has not been found");

  struct Case {
    std::string host;
    int port;
    std::string target;
    std::optional<std::vector<std::string>> roles;
  } cases[] = {{"db.internal", 5432, "db", {{"ops"}}},
               {"db.internal", 6543, "dns", {{"dev"}}},
               {"open.internal", 1, "open", std::nullopt}};
  // Two of the entries share a host name and differ in port, so roles looked up by host alone
  // would show up here. An entry without roles gives no list at all, which differs from an empty
  // one.
  for (const auto& c : cases) {
    auto entry = config_.GetTunnelEntry(GetTunnelId(c.host, c.port));
    ASSERT_TRUE(entry) << c.host << ":" << c.port;
    EXPECT_EQ(entry->tunnel.TargetHost, c.target);
    EXPECT_EQ(entry->roles, c.roles) << c.host << ":" << c.port;
  }
}

// One hostname:listenPort is one tunnel whatever its transport: two entries with it could not
// both be reached, and a gate checking one entry's roles could let a token into the other's
// target. Such a file is refused: at start the receiver has nothing to serve, later the last
// good configuration stays.
TEST_F(ConfigFile, TwoEntriesWithOneTunnelIdAreRefusedNamingBoth) {
  const std::string twins = R"({"tunnels": [
      {"hostname": "svc.internal", "listenPort": 6000, "transport": "tcp", "targetHost": "admin-only", "roles": ["admin"]},
      {"hostname": "svc.internal", "listenPort": 6000, "transport": "udp", "targetHost": "dev", "roles": ["dev"]}]})";
  const std::string id = GetTunnelId("svc.internal", 6000);
  const std::string named = "svc.internal:6000 tcp and svc.internal:6000 udp share one tunnel id";
  {
    farrowlink::testing::CaptureFd out(1);
    dir_.Write("config.json", twins);
    // A new object is needed because the reason for not starting is recorded only when the very
    // first load fails.
    Configuration fresh(dir_.path() + "/config.json");
    EXPECT_FALSE(fresh.Load());
    ASSERT_TRUE(fresh.InvalidAtStart());
    EXPECT_NE(fresh.InvalidAtStart()->find(named), std::string::npos) << *fresh.InvalidAtStart();
    EXPECT_FALSE(fresh.GetTunnelEntry(id)) << "nothing of the file is served";
    EXPECT_NE(out.Take().find(named), std::string::npos);
  }

  // This is the first load of config_ and it succeeds, so the refusal below counts as a failed
  // reload.
  Load(R"({"tunnels": [{"hostname": "svc.internal", "listenPort": 6000, "transport": "tcp", "targetHost": "admin-only", "roles": ["admin"]}]})");
  EXPECT_FALSE(config_.InvalidAtStart());
  // The capture begins after the good load, so the text taken holds only what the refused reload
  // printed.
  farrowlink::testing::CaptureFd out(1);
  dir_.Write("config.json", twins);
  EXPECT_FALSE(config_.Load());
  const std::string said = out.Take();
  EXPECT_NE(said.find(named), std::string::npos) << said;
  EXPECT_NE(said.find("keeping the last good configuration"), std::string::npos) << said;
  EXPECT_FALSE(config_.InvalidAtStart()) << "only the first load decides whether the receiver starts";
  auto entry = config_.GetTunnelEntry(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->tunnel.TargetHost, "admin-only");
  EXPECT_EQ(entry->roles, std::vector<std::string>{"admin"});
  // The dev role appears only in the refused file, so a single match would mean that part of it
  // had been taken over.
  EXPECT_EQ(config_.GetProfile({"dev"}).size(), 0u) << "the refused file's entries are not offered either";
}

TEST_F(ConfigFile, ProfilesAreFilteredByExactRoles) {
  Load(R"({"tunnels": [
      {"hostname": "a", "listenPort": 1, "roles": ["ops"]},
      {"hostname": "b", "listenPort": 2, "roles": ["dev", "ops"]},
      {"hostname": "c", "listenPort": 3}]})");
  // The host names are single letters, so the joined string shows in one comparison which entries
  // were chosen and in what order.
  auto names = [](const std::vector<ExternalTunnelConfig>& list) {
    std::string out;
    for (const auto& entry : list) out += entry.Hostname;
    return out;
  };
  EXPECT_EQ(names(config_.GetProfile({"ops"})), "ab");
  EXPECT_EQ(names(config_.GetProfile({"dev"})), "b");
  EXPECT_EQ(names(config_.GetProfile({"OPS"})), "") << "roles compare with case";
  // A caller without roles gets nothing, not even c, which names no roles itself; c appears only
  // in the full list.
  EXPECT_EQ(names(config_.GetProfile({})), "");
  ASSERT_TRUE(config_.GetAllProfiles());
  EXPECT_EQ(names(*config_.GetAllProfiles()), "abc");
}

TEST_F(ConfigFile, ReloadsKeepWhatTheFileLeavesOutAndEmptyTunnelListsAreNull) {
  Load(R"({"authz": true, "cookie": "c", "tunnels": [{"hostname": "a", "listenPort": 1}]})");
  EXPECT_TRUE(config_.GetAuthz());
  // The file has not set an expiry yet, so this is the default.
  EXPECT_EQ(config_.GetTokenExpirySeconds(), 12h);
  // Unlike a missing key, an empty tunnel list is a value: it replaces the tunnels of the load
  // before, so a can no longer be found. The expiry is in nanoseconds, and 3600000000000 of them
  // make one hour.
  Load(R"({"cookie": "d", "tunnels": [], "redisExpiry": 3600000000000})");
  EXPECT_TRUE(config_.GetAuthz()) << "authz removed from the file keeps its last value";
  EXPECT_EQ(config_.GetCookieName(), "d");
  EXPECT_EQ(config_.GetTokenExpirySeconds(), 1h);
  EXPECT_FALSE(config_.GetAllProfiles()) << "no tunnels is written as null";
  EXPECT_FALSE(config_.GetTunnelForHash(GetTunnelId("a", 1)));
}

// The store's passwords from the environment (Kubernetes Secrets) win over the file's on every
// load; unset or empty, the file's stand.
TEST_F(ConfigFile, RedisPasswordsFromTheEnvironmentWinOverTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> password;           // FARROWLINK_RECEIVER_REDIS_PASSWORD
    std::optional<std::string> sentinel_password;   // FARROWLINK_RECEIVER_REDIS_SENTINEL_PASSWORD
    std::string store_password, store_sentinel_password;
  } cases[] = {
      {"neither set", std::nullopt, std::nullopt, "file-pw", "file-spw"},
      {"both set", "env-pw", "env-spw", "env-pw", "env-spw"},
      {"only the sentinels'", std::nullopt, "env-spw", "file-pw", "env-spw"},
      {"empty values", "", "", "file-pw", "file-spw"},
  };
  // All cases share one configuration, so they also show that an override does not stick: the
  // third expects the file's password again after the second loaded env-pw.
  for (const Case& c : cases) {
    // The variables must be in place before Load, which is where they are applied, and they last
    // for one turn of the loop.
    farrowlink::testing::ScopedEnv password("FARROWLINK_RECEIVER_REDIS_PASSWORD", c.password);
    farrowlink::testing::ScopedEnv sentinel_password("FARROWLINK_RECEIVER_REDIS_SENTINEL_PASSWORD", c.sentinel_password);
    farrowlink::testing::CaptureFd out(1);
    Load(R"({"redisSentinels": ["10.0.0.1:26379"], "redisMasterName": "store", "redisPassword": "file-pw",
             "redisSentinelPassword": "file-spw"})");
    // With sentinels configured, the host and password getters carry a combined form, which has to
    // be taken apart before the two passwords can be compared.
    auto form = store::ReadSentinelForm(config_.GetRedisHost(), config_.GetRedisPassword());
    ASSERT_TRUE(form) << c.name;
    EXPECT_EQ(form->password, c.store_password) << c.name;
    EXPECT_EQ(form->settings.password, c.store_sentinel_password) << c.name;
  }
  // Without sentinels the store gets the password as it is.
  farrowlink::testing::ScopedEnv password("FARROWLINK_RECEIVER_REDIS_PASSWORD", "env-pw");
  farrowlink::testing::CaptureFd out(1);
  // The sentinels are set to null outright, because a key left out would keep the list loaded by
  // the cases above.
  Load(R"({"redisSentinels": null, "redisHost": "r:6379", "redisPassword": "file-pw"})");
  EXPECT_EQ(config_.GetRedisPassword(), "env-pw");
}

// The watcher thread reloads while the file changes; a configuration dropped (and a process
// that then exits) while the file keeps changing must end cleanly, not in a reload touching
// state already torn down.
TEST_F(ConfigFile, ProcessExitsCleanlyWhileTheFileKeepsChanging) {
  // In this style the child process runs the test program afresh instead of going on from a bare
  // fork, which suits a test that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = dir_.Write("config.json", R"({"tunnels": [{"hostname": "a", "listenPort": 1}]})");
  EXPECT_EXIT(
      {
        auto watched = Configuration::Open(path);
        std::thread writer([&path] {
          // Opening the stream empties the file before the new text arrives, so a reload can meet
          // an empty or half-written file. The loop has no end; the exit of the child process
          // stops it.
          for (int i = 0;; ++i) std::ofstream(path) << R"({"cookie": "c)" << i << R"("})";
        });
        std::this_thread::sleep_for(50ms);
        watched.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConfigEnvironment, DebugReadsAsABoolean) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* env;
    bool error;
  } cases[] = {{nullptr, "", false}, {"TRUE", "debug", false}, {"t", "debug", false}, {"1", "debug", false},
               {"True", "debug", false}, {"false", "", false}, {"yes", "", true}, {"", "", true}};
  // An unset variable gives the default without an error, while one set to an empty text is an
  // error, just like "yes". GetEnv reports no error for either and reads both as not debugging.
  for (const auto& c : cases) {
    if (c.value) ::setenv("DEBUG", c.value, 1);
    else ::unsetenv("DEBUG");
    EXPECT_EQ(GetEnv(), c.env) << (c.value ? c.value : "(unset)");
    auto parsed = GetEnvBool("DEBUG", false);
    EXPECT_EQ(!parsed.has_value(), c.error) << (c.value ? c.value : "(unset)");
    // The message names ParseBool, so the text of the error is part of what is checked and not
    // only its presence.
    if (!parsed) {
      EXPECT_NE(parsed.error().text().find("ParseBool"), std::string::npos);
    }
  }
  ::unsetenv("DEBUG");
}

}  // namespace
}  // namespace farrowlink::receiver::config
