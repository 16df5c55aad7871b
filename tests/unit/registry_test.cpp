/*
 * Checks the client's in-memory store of profiles, their tunnels and their logins, along with the
 * hashing and JSON that go with it. A hash is the key throughout: it finds a profile, ties a login
 * to that profile, and picks a tunnel within the profile's list. Profiles and tunnels are handed
 * out as shared pointers, so several tests hold one across a removal or a list replacement and
 * check that the record is still usable. Log lines are checked by capturing standard error around
 * the calls that write them.
 */
#include "client/profiles/registry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "client/profiles/naming.h"
#include "support/capture.h"

namespace farrowlink::client::profiles {
namespace {

using farrowlink::testing::CaptureFd;

// The hash comes from host name and port alone. Two tunnels that differ just in alias therefore
// share a hash, which the list replacement test relies on.
TunnelPtr MakeTunnel(std::string hostname, std::int64_t port, std::string alias = "") {
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->Hostname = std::move(hostname);
  tunnel->ListenPort = port;
  tunnel->LoopbackAlias = std::move(alias);
  // Reads the name from the tunnel, because the hostname parameter has already been moved from.
  tunnel->FriendlyName = "Tunnel " + tunnel->Hostname;
  tunnel->Transport = "tcp";
  tunnel->Hash = TunnelHash(tunnel->Hostname, port);
  return tunnel;
}

TEST(Naming, HashesAreLowerCaseSha256OfTheExactText) {
  EXPECT_EQ(GetHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Pins the hashed text as host, colon, decimal port. Another separator would change the hash of
  // every tunnel.
  EXPECT_EQ(TunnelHash("h", 22), GetHash("h:22"));
  EXPECT_NE(TunnelHash("h", 22), TunnelHash("h", 23));
  EXPECT_NE(TunnelHash("h", 22), TunnelHash("g", 22));
  // True selects the unencrypted scheme, here and for websockets below.
  EXPECT_EQ(GetHttpProtocol(true), "http");
  EXPECT_EQ(GetHttpProtocol(false), "https");
  EXPECT_EQ(GetWebsocketProtocol(true), "ws");
  EXPECT_EQ(GetWebsocketProtocol(false), "wss");
}

// Whole dumps are compared as text, so a reordered key, or null in place of an empty list, fails
// the test.
TEST(RegistryJson, EmptyListAndFreshProfileAndTunnelKeepTheirKeyOrder) {
  Registry registry;
  EXPECT_EQ(registry.ProfilesJson().dump(), "[]");

  registry.AddProfile("receiver.example", "work", "h1", false);
  EXPECT_EQ(registry.ProfilesJson().dump(),
            R"([{"hostname":"receiver.example","label":"work","hash":"h1","active":false,"tunnels":null,"domains":["receiver.example","internal","home.arpa"]}])");

  Tunnel tunnel;
  tunnel.Hostname = "db.internal";
  tunnel.ListenPort = 5432;
  // Details is filled and roles left unset, so one dump shows both forms: an array and null.
  tunnel.Details = std::vector<std::string>{"a"};
  tunnel.Transport = "tcp";
  EXPECT_EQ(ToJson(tunnel).dump(),
            R"({"hostname":"db.internal","loopbackAlias":"","listenPort":5432,"friendlyName":"","iconUrl":"",)"
            R"("action":"","details":["a"],"roles":null,"isConnected":false,"hash":"","websocketObj":null,)"
            R"("tcpSocketObj":null,"udpSocketObj":null,"transport":"tcp"})");

  struct NoopHandle : SocketHandle {
    void Close() override {}
  };
  // A live handle appears as an empty object and an absent one as null, so a reader can tell
  // whether a socket exists without seeing its contents.
  tunnel.TCPSocketObj = std::make_shared<NoopHandle>();
  EXPECT_EQ(ToJson(tunnel)["tcpSocketObj"].dump(), "{}");

  Profile closed;
  closed.Tunnels.emplace();  // a closed profile lists its tunnels as [], not null
  EXPECT_EQ(ToJson(closed)["tunnels"].dump(), "[]");
}

TEST(Registry, SecondProfileWithTheSameHashChangesNothingAndLogsNothing) {
  Registry registry;
  CaptureFd err(STDERR_FILENO);
  registry.AddProfile("first.example", "first", "same", false);
  EXPECT_NE(err.Take().find("INFO adding new profile profile.label=first profile.hostname=first.example"),
            std::string::npos);
  // Host name, label and active flag all differ from the first profile, so overwriting any of them
  // would show below.
  registry.AddProfile("second.example", "second", "same", true);
  EXPECT_EQ(err.Take(), "");
  ASSERT_EQ(registry.AllProfiles().size(), 1u);
  EXPECT_EQ(registry.AllProfiles()[0]->Label, "first");
  EXPECT_FALSE(registry.AllProfiles()[0]->Active);
}

// A found profile is reported by its zero-based position, so "hb", added second, gives 1.
TEST(Registry, LookupsMatchExactlyAndFailWithTheirTexts) {
  Registry registry;
  registry.AddProfile("a.example", "a", "ha", false);
  registry.AddProfile("b.example", "b", "hb", false);
  EXPECT_EQ(registry.FindProfileByHash("hb").value(), 1);
  EXPECT_EQ(registry.FindProfileByHash("").error().text(), "profile not found with the given hash");
  EXPECT_EQ(registry.FindProfileByHash("HB").error().text(), "profile not found with the given hash");
  // An empty hash is an ordinary key: the lookup above fails while no profile has it, and finds
  // position 2 once one does.
  registry.AddProfile("", "empty", "", false);
  EXPECT_EQ(registry.FindProfileByHash("").value(), 2);

  // The profile "ha" exists but no login was added for it, and adding a profile does not create
  // one.
  EXPECT_EQ(registry.GetInternalProfileFromHash("ha").error().text(), "internal profile not found with the given hash");
}

TEST(Registry, RemovingOutOfRangeFailsAndRemovingTheMiddleKeepsOrderAndReferences) {
  Registry registry;
  for (const char* name : {"one", "two", "three"}) registry.AddProfile(name, name, name, false);
  registry.AddInternalProfile({.Hash = "two", .Token = "t"});
  const ProfilePtr third = registry.GetProfile("three").value();

  // The two nearest invalid positions for three profiles: one below the first and one past the
  // last.
  for (std::int64_t index : {-1, 3}) EXPECT_EQ(registry.RemoveProfile(index).error().text(), "unable to remove profile");
  EXPECT_EQ(registry.AllProfiles().size(), 3u);

  CaptureFd err(STDERR_FILENO);
  ASSERT_TRUE(registry.RemoveProfile(1).has_value());
  EXPECT_NE(err.Take().find("INFO removing profile profile.label=two profile.hostname=two"), std::string::npos);
  EXPECT_FALSE(registry.GetInternalProfileFromHash("two").has_value()) << "the login leaves with its profile";
  const auto left = registry.AllProfiles();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]->Hash, "one");
  EXPECT_EQ(left[1], third) << "the reference a listener holds still reaches the same record";

  // "three" has moved down to position 1, so this removes the record that is still held above.
  ASSERT_TRUE(registry.RemoveProfile(1).has_value());
  third->Label = "still usable";  // the record outlives its place in the registry
  EXPECT_EQ(third->Label, "still usable");
  registry.RemoveAllProfiles();
  EXPECT_EQ(registry.ProfilesJson().dump(), "[]");
}

TEST(Registry, TunnelReferencesSurviveListReplacement) {
  Registry registry;
  registry.AddProfile("r.example", "r", "hr", false, std::vector<TunnelPtr>{MakeTunnel("db", 5432, "127.19.26.2")});
  const ProfilePtr profile = registry.GetProfile("hr").value();
  const TunnelPtr held = registry.GetTunnelFromHash(*profile, TunnelHash("db", 5432)).value();

  {
    // The lock covers just the swap of the list; the block ends it before the registry is asked
    // again.
    auto lock = registry.Lock();
    profile->Tunnels = std::vector<TunnelPtr>{MakeTunnel("db", 5432)};  // a fresh fetch
  }
  held->IsConnected = false;  // a listener closing down writes to its own old record
  EXPECT_EQ(held->LoopbackAlias, "127.19.26.2");
  // The new record has the same host and port, hence the same hash, so the old hash now leads to a
  // different object.
  EXPECT_NE(registry.GetTunnelFromHash(*profile, held->Hash).value(), held);
}

TEST(Registry, TunnelByAliasAndPortNeedsBoth) {
  Profile profile;
  profile.Tunnels = std::vector<TunnelPtr>{MakeTunnel("a", 22, "127.19.26.2"), MakeTunnel("b", 80, "127.19.26.2")};
  struct Case {
    const char* alias;
    std::int64_t port;
    const char* found;  // host name, or nullptr
  } cases[] = {{"127.19.26.2", 22, "a"}, {"127.19.26.2", 80, "b"}, {"127.19.26.2", 81, nullptr},
               {"127.19.26.3", 22, nullptr}, {"", 22, nullptr}};
  for (const auto& c : cases) {
    auto found = profile.GetTunnelFromLoopbackAndPort(c.alias, c.port);
    if (c.found) {
      ASSERT_TRUE(found.has_value()) << c.alias << ":" << c.port;
      EXPECT_EQ((*found)->Hostname, c.found);
    } else {
      EXPECT_EQ(found.error().text(), "tunnel not found with the given alias and port") << c.alias << ":" << c.port;
    }
  }
  EXPECT_EQ(profile.GetTunnelFromHash("nope").error().text(), "tunnel not found with the given hash");
  // A profile whose tunnel list was never set yields an empty list, not a failure.
  EXPECT_TRUE(Profile{}.GetAllTunnels().empty());
}

TEST(Registry, ASecondLoginReplacesOnlyTheToken) {
  Registry registry;
  registry.AddProfile("r.example", "r", "hr", false);
  registry.AddInternalProfile({.Hash = "hr", .Token = "bearer-1", .IsBearer = true});
  // Every field but the hash differs from the first login, so each one kept or replaced can be
  // told apart.
  registry.AddInternalProfile(
      {.Hash = "hr", .Token = "cookie-2", .Cookie = "session", .IsBearer = false, .ServiceAllowInsecureEndpoints = true});
  const InternalProfile stored = registry.GetInternalProfileFromHash("hr").value();
  EXPECT_EQ(stored.Token, "cookie-2");
  EXPECT_TRUE(stored.IsBearer);
  EXPECT_EQ(stored.Cookie, "");
  EXPECT_FALSE(stored.ServiceAllowInsecureEndpoints);
}

TEST(Registry, LoginsArePresentedAsBearerHeadersOrOneCookie) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // Headers are compared as a list, so their order counts too.
  EXPECT_EQ((InternalProfile{.Token = "tok", .IsBearer = true}.LoginHeaders()),
            (Headers{{"Authorization", "Bearer tok"}, {"Jwt", "tok"}}));
  // IsBearer is left at its default here, which selects the cookie form: the cookie's name, an
  // equals sign, then the token.
  EXPECT_EQ((InternalProfile{.Token = "tok", .Cookie = "session"}.LoginHeaders()), (Headers{{"Cookie", "session=tok"}}));
}

}  // namespace
}  // namespace farrowlink::client::profiles
