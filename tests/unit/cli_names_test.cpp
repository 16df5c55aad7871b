// Profiles and tunnels by the names people type, resolved against a profile list as the client
// service answers it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/names.h"
#include "client/profiles/naming.h"

namespace farrowlink::cli {
namespace {

using Json = nlohmann::json;
using client::profiles::GetHash;
using client::profiles::TunnelHash;

Json Tunnel(const std::string& host, int port, const std::string& name, const std::string& transport = "tcp") {
  return {{"hostname", host}, {"listenPort", port}, {"friendlyName", name}, {"transport", transport},
          {"hash", TunnelHash(host, port)}, {"isConnected", false}};
}

Json Profile(const std::string& host, const std::string& label, bool active, Json tunnels = Json::array()) {
  return {{"hostname", host}, {"label", label}, {"hash", GetHash(host)}, {"active", active}, {"tunnels", tunnels}};
}

// Two receivers; "Work" and "work-lab" differ in more than case, and two tunnels share a
// friendly name on one receiver while another shares a host name across receivers.
Json TwoProfiles() {
  return Json::array({
      Profile("receiver.corp.example", "work", true,
              Json::array({Tunnel("db.internal", 5432, "Postgres"), Tunnel("db.internal", 6379, "Redis"),
                           Tunnel("dns.internal", 53, "DNS", "udp"), Tunnel("web.internal", 80, "Intranet"),
                           Tunnel("web2.internal", 80, "Intranet")})),
      Profile("lab.example", "Work-lab", false, Json::array({Tunnel("db.internal", 5432, "Lab database")})),
  });
}

TEST(CliNames, ProfilesResolveByEveryForm) {
  const Json profiles = TwoProfiles();
  const std::string work = GetHash("receiver.corp.example");
  const std::string lab = GetHash("lab.example");
  struct Case {
    std::optional<std::string> query;
    ProfileDefault fallback;
    std::string hash;          // the one resolved; empty: an error
    std::string error_part;    // part of the error
  } cases[] = {
      {work, ProfileDefault::kOnlyProfile, work, ""},
      {"work", ProfileDefault::kOnlyProfile, work, ""},
      {"WORK", ProfileDefault::kOnlyProfile, work, ""},  // a label in another case, when unique
      {"Lab.Example", ProfileDefault::kOnlyProfile, lab, ""},
      {lab.substr(0, 6), ProfileDefault::kOnlyProfile, lab, ""},
      {"wor", ProfileDefault::kOnlyProfile, "", "No profile is named \"wor\". Profiles:\n  work "},
      {lab.substr(0, 5), ProfileDefault::kOnlyProfile, "", "No profile is named"},  // too short for a prefix
      // Without a name: tunnel commands take the one logged in; profile commands want a name
      // when there are two.
      {std::nullopt, ProfileDefault::kOnlyLoggedIn, work, ""},
      {std::nullopt, ProfileDefault::kOnlyProfile, "", "There are 2 profiles; name one"},
  };
  for (const Case& c : cases) {
    const auto resolved = ResolveProfile(profiles, c.query, c.fallback);
    const std::string name = c.query.value_or("(none)");
    if (c.hash.empty()) {
      ASSERT_FALSE(resolved) << name;
      EXPECT_NE(resolved.error().text().find(c.error_part), std::string::npos) << name << ": " << resolved.error().text();
    } else {
      ASSERT_TRUE(resolved) << name << ": " << resolved.error().text();
      EXPECT_EQ(resolved->hash, c.hash) << name;
    }
  }
}

TEST(CliNames, AmbiguityListsTheCandidatesWithLabelHostAndShortHash) {
  // Two labels that differ only in case, and two hashes sharing their first 6 digits is too
  // unlikely to build: share a label's case-folded form instead.
  const Json profiles = Json::array({Profile("a.example", "Work", false), Profile("b.example", "WORK", false)});
  EXPECT_EQ(ResolveProfile(profiles, "Work", ProfileDefault::kOnlyProfile)->hostname, "a.example")
      << "the label as typed wins over one in another case";
  const auto ambiguous = ResolveProfile(profiles, "work", ProfileDefault::kOnlyProfile);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().text(),
            "\"work\" names 2 profiles; name one of them by host name or a longer hash:\n"
            "  Work  a.example  " + GetHash("a.example").substr(0, 8) + "  not logged in\n"
            "  WORK  b.example  " + GetHash("b.example").substr(0, 8) + "  not logged in");

  const auto none_logged_in = ResolveProfile(profiles, std::nullopt, ProfileDefault::kOnlyLoggedIn);
  ASSERT_FALSE(none_logged_in);
  EXPECT_NE(none_logged_in.error().text().find("No profile is logged in; log one in with `farrowlink profile get"),
            std::string::npos);
  EXPECT_NE(ResolveProfile(Json::array(), "x", ProfileDefault::kOnlyProfile).error().text().find("farrowlink profile add"),
            std::string::npos);
}

TEST(CliNames, TunnelsResolveByEveryFormWithinTheirProfile) {
  const Json profiles = TwoProfiles();
  const auto work = ResolveProfile(profiles, "work", ProfileDefault::kOnlyProfile);
  const auto lab = ResolveProfile(profiles, "lab.example", ProfileDefault::kOnlyProfile);
  ASSERT_TRUE(work && lab);
  struct Case {
    std::optional<ProfileRef> profile;  // nullopt: the logged-in profiles
    std::string query;
    std::string tunnel;  // "host:port" resolved; empty: an error
    std::string error_part;
  } cases[] = {
      {*work, TunnelHash("db.internal", 6379), "db.internal:6379", ""},
      {*work, "db.internal:5432", "db.internal:5432", ""},
      {*work, "DB.Internal:5432/tcp", "db.internal:5432", ""},
      {*work, "dns.internal:53/udp", "dns.internal:53", ""},
      {*work, "dns.internal:53/tcp", "", "No tunnel of profile work is named"},
      {*work, "dns.internal", "dns.internal:53", ""},
      // One trailing dot, as in a fully qualified name, changes nothing; a second one does.
      {*work, "dns.internal.", "dns.internal:53", ""},
      {*work, "DB.internal.:5432/tcp", "db.internal:5432", ""},
      {*work, "dns.internal..", "", "No tunnel of profile work is named"},
      {*work, ".", "", "No tunnel of profile work is named"},
      {*work, "Redis", "db.internal:6379", ""},
      {*work, "redis", "db.internal:6379", ""},
      {*work, TunnelHash("web.internal", 80).substr(0, 7), "web.internal:80", ""},
      {*work, "db.internal", "", "\"db.internal\" names 2 tunnels of profile work; name one by host:port:"},
      {*work, "Intranet", "", "web2.internal:80/tcp  Intranet"},
      {*lab, "db.internal", "db.internal:5432", ""},  // the same host, unique within the lab profile
      {*lab, "Postgres", "", "No tunnel of profile Work-lab is named \"Postgres\". Tunnels:\n  db.internal:5432/tcp"},
      // No profile named: the logged-in ones (only work here).
      {std::nullopt, "Postgres", "db.internal:5432", ""},
      {std::nullopt, "Lab database", "", "No tunnel of the logged-in profiles is named"},
  };
  for (const Case& c : cases) {
    const auto resolved = ResolveTunnel(profiles, c.profile, c.query);
    if (c.tunnel.empty()) {
      ASSERT_FALSE(resolved) << c.query;
      EXPECT_NE(resolved.error().text().find(c.error_part), std::string::npos) << c.query << ": "
                                                                                << resolved.error().text();
    } else {
      ASSERT_TRUE(resolved) << c.query << ": " << resolved.error().text();
      EXPECT_EQ(resolved->hostname + ":" + std::to_string(resolved->listen_port), c.tunnel) << c.query;
      EXPECT_EQ(resolved->profile.hash, c.profile ? c.profile->hash : work->hash) << c.query;
    }
  }
}

TEST(CliNames, MalformedListsMatchNothingRatherThanFail) {
  const Json odd = Json::array({42, nullptr, {{"hostname", 7}, {"label", Json::array()}, {"hash", "abcdef0123"}},
                                {{"hostname", "ok.example"}, {"hash", GetHash("ok.example")}, {"tunnels", "x"}}});
  EXPECT_FALSE(ResolveProfile(odd, "7", ProfileDefault::kOnlyProfile));
  const auto ok = ResolveProfile(odd, "ok.example", ProfileDefault::kOnlyProfile);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ResolveTunnel(odd, *ok, "anything"));
  EXPECT_TRUE(ResolveProfile(odd, "abcdef", ProfileDefault::kOnlyProfile)) << "a prefix of the hash as given";
}

}  // namespace
}  // namespace farrowlink::cli
