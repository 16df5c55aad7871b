// What people see: the status screen and the list tables, line for line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/json_printer.h"
#include "cli/table.h"
#include "cli/views.h"

namespace farrowlink::cli {
namespace {

using Json = nlohmann::json;

// Fixed, so that relative times come out the same on every run. The sample status agrees with it:
// a start at 12:55 is 7500 seconds, or 2h 5m, before 15:00.
const auto kNow = *ParseUtcTime("2026-12-16T15:00:00Z");

// A running service with two profiles: one logged in with two tunnels connected (one with an
// error), one not logged in.
Json Status() {
  // The third tunnel is not connected and must stay off the status screen. The null members stand
  // beside filled ones of the same name, so the screen has to cope with both: the second profile
  // even has null in place of its tunnel list.
  return Json::parse(R"({
    "service": {"running": true, "version": "v1.0.0", "cliVersion": "v1.0.0", "socket": "/run/farrowlink/farrowlink_default.sock",
                "pid": 812, "startedAt": "2026-12-16T12:55:00Z", "uptimeSeconds": 7500},
    "profiles": [
      {"label": "work", "hostname": "receiver.corp.example", "hash": "d2b9bcc14b04aa", "loggedIn": true,
       "login": "client credentials", "domains": ["corp.example", "internal"],
       "tunnels": [
         {"hash": "bf2e810d552aff", "friendlyName": "Postgres", "hostname": "db.internal", "listenPort": 5432,
          "transport": "tcp", "connected": true, "loopbackAlias": "127.19.26.2", "listener": "127.19.26.2:5432",
          "openConnections": 1, "connectionsTotal": 12, "bytesSent": 1536, "bytesReceived": 3355443,
          "lastActivity": "2026-12-16T14:59:55.250Z", "lastError": null},
         {"hash": "0011223344", "friendlyName": "DNS", "hostname": "dns.internal", "listenPort": 53,
          "transport": "udp", "connected": true, "loopbackAlias": "127.19.26.3", "listener": "127.19.26.3:53",
          "openConnections": 0, "connectionsTotal": 2, "bytesSent": 80, "bytesReceived": 0,
          "lastActivity": "2026-12-16T14:00:00Z", "lastError": "the receiver refused the tunnel: 403 Forbidden"},
         {"hash": "99", "friendlyName": "Web", "hostname": "web.internal", "listenPort": 80, "transport": "tcp",
          "connected": false, "loopbackAlias": "", "listener": null, "openConnections": 0, "connectionsTotal": 0,
          "bytesSent": 0, "bytesReceived": 0, "lastActivity": null, "lastError": null}]},
      {"label": "lab", "hostname": "lab.example", "hash": "77aa88bb99", "loggedIn": false, "login": null,
       "domains": ["lab.example"], "tunnels": null}
    ]})");
}

TEST(CliViews, StatusScreenShowsTheServiceProfilesAndConnectedTunnels) {
  // The figures follow from the sample: 1536 bytes are 1.5 KiB, 3355443 / 1048576 rounds to 3.2
  // MiB, and activity 4.75 s before kNow reads "4s ago" because fractions of a second are dropped.
  // Hashes are cut to 8 digits and a null error becomes "-". Columns are as wide as their longest
  // cell, and the last one gets no padding, so lines have no trailing spaces.
  EXPECT_EQ(StatusScreen(Status(), /*colour=*/false, kNow),
            "Client service: running  version v1.0.0, up 2h 5m, pid 812\n"
            "  socket /run/farrowlink/farrowlink_default.sock\n"
            "\n"
            "PROFILE  HOST                   LOGIN               DOMAINS                 HASH\n"
            "work     receiver.corp.example  client credentials  corp.example, internal  d2b9bcc1\n"
            "lab      lab.example            not logged in       lab.example             77aa88bb\n"
            "\n"
            "TUNNEL                PROFILE  LISTENER          OPEN  TOTAL  SENT     RECEIVED  LAST ACTIVITY  LAST ERROR\n"
            "db.internal:5432/tcp  work     127.19.26.2:5432  1     12     1.5 KiB  3.2 MiB   4s ago         -\n"
            "dns.internal:53/udp   work     127.19.26.3:53    0     2      80 B     0 B       1h 0m ago      "
            "the receiver refused the tunnel: 403 Forbidden\n");
}

TEST(CliViews, StatusScreenSaysWhatToDoWhenThereIsNothingToShow) {
  // There is no "profiles" member at all here: with the service down, the screen consists of the
  // service part alone.
  const Json stopped = {{"service", {{"running", false}, {"socket", "/tmp/farrowlink_x.sock"}}}};
  EXPECT_EQ(StatusScreen(stopped, false, kNow),
            "Client service: not running\n"
            "  no control socket at /tmp/farrowlink_x.sock\n"
            "  Start it with `sudo farrowlink listener client` (or your service manager).\n");
  // The stale flag changes only the line about the socket; the advice on starting the service
  // stays the same.
  const Json stale = {{"service", {{"running", false}, {"socket", "/tmp/farrowlink_x.sock"}, {"stale", true}}}};
  EXPECT_EQ(StatusScreen(stale, false, kNow),
            "Client service: not running\n"
            "  stale control socket at /tmp/farrowlink_x.sock: nobody serves it\n"
            "  Start it with `sudo farrowlink listener client` (or your service manager).\n");

  Json idle = Status();
  // The service stays at v1.0.0, so the two versions now differ and the screen has to mention it.
  idle["service"]["cliVersion"] = "v1.1.0";
  // The loop variable is a reference, so the change lands in the document itself. The first
  // profile is the only one whose tunnels are an array; the other has null there.
  for (Json& tunnel : idle["profiles"][0]["tunnels"]) tunnel["connected"] = false;
  const std::string screen = StatusScreen(idle, false, kNow);
  EXPECT_NE(screen.find("this command is version v1.1.0: restart the service"), std::string::npos) << screen;
  EXPECT_TRUE(screen.ends_with("No tunnel is connected. Connect one with: farrowlink tunnel connect <tunnel>\n"))
      << screen;
}

TEST(CliViews, TunnelTableListsConnectedTunnelsFirst) {
  // The unconnected tunnel comes first in the input, so the expected order can only come from the
  // table's own sorting.
  const Json profiles = Json::array({{{"label", "work"}, {"hostname", "r.example"}, {"hash", "abc"}, {"active", true},
                                      {"tunnels", Json::parse(R"([
    {"hostname": "a.internal", "listenPort": 22, "friendlyName": "", "transport": "tcp", "isConnected": false,
     "loopbackAlias": "", "hash": "aaaaaaaaaa", "allowed": false},
    {"hostname": "b.internal", "listenPort": 443, "friendlyName": "Intranet", "transport": "tcp", "isConnected": true,
     "loopbackAlias": "127.1.2.3", "hash": "bbbbbbbbbb", "allowed": true}])")}}});
  EXPECT_EQ(TunnelsTable(ProfilesOf(profiles).front(), false),
            "TUNNEL              NAME      STATE                                 LISTENER       HASH\n"
            "b.internal:443/tcp  Intranet  connected                             127.1.2.3:443  bbbbbbbb\n"
            "a.internal:22/tcp   -         not allowed by the profile's domains  -              aaaaaaaa\n");
  // The tunnel count is taken from the same list: one of its two entries has isConnected set. The
  // profile has no "domains" member, which prints as "-", and a hash shorter than 8 digits is
  // shown whole.
  EXPECT_EQ(ProfilesTable(profiles, false),
            "PROFILE  HOST       LOGIN      TUNNELS           DOMAINS  HASH\n"
            "work     r.example  logged in  1 of 2 connected  -        abc\n");
}

TEST(CliViews, ColourOnlyWhenAskedAndNeverWithNoColor) {
  const std::string coloured = StatusScreen(Status(), /*colour=*/true, kNow);
  // Code 32 is green, 31 is red and 0 resets. Each coloured text closes with its own reset, so the
  // colour does not run on into what follows.
  EXPECT_NE(coloured.find("\x1b[32mClient service: running\x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[31mthe receiver refused the tunnel: 403 Forbidden\x1b[0m"), std::string::npos);
  EXPECT_EQ(StatusScreen(Status(), false, kNow).find('\x1b'), std::string::npos);

  ::setenv("NO_COLOR", "1", 1);
  // The environment belongs to the whole process, so the variable is set just around this check
  // and removed before other tests run.
  EXPECT_FALSE(ColourFor(STDOUT_FILENO));
  ::unsetenv("NO_COLOR");
}

TEST(CliViews, NamesFromAReceiverCannotDriveTheTerminal) {
  Json status = Status();
  status["profiles"][0]["tunnels"][0]["friendlyName"] = "x";
  // Printed raw, the first sequence would set the terminal's window title and the second would
  // clear the screen.
  status["profiles"][0]["tunnels"][0]["hostname"] = "db\x1b]0;owned\x07\x1b[2J";
  // A raw line break would split the table row in two.
  status["profiles"][0]["tunnels"][0]["lastError"] = "line one\nline two";
  const std::string screen = StatusScreen(status, false, kNow);
  // Colour is off, so an escape byte found here could only have come from the names.
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
  // The expected text holds a real backslash followed by "x1b": control bytes are spelled out
  // rather than dropped, so the odd name stays recognisable.
  EXPECT_NE(screen.find("db\\x1b]0;owned\\x07\\x1b[2J:5432/tcp"), std::string::npos) << screen;
  EXPECT_NE(screen.find("line one\\nline two"), std::string::npos) << screen;
}

// A right-to-left override in a friendly name would show the rest of the row backwards, and
// make one tunnel pass for another: the table and the JSON list both show it as an escape.
TEST(CliViews, BidiControlsInATunnelsNameAreShownEscaped) {
  // The first two names carry the controls U+202E and U+202C, then U+2067 and U+2069. Only those
  // are escaped: the Hebrew letters between them and the accented "Café" must come through
  // untouched.
  struct Case {
    std::string friendly_name;
    std::string row;   // the start of the table's row
    std::string json;  // the name as `tunnel list` prints it in JSON
  } cases[] = {
      {"Postgres \xe2\x80\xaeverp\xe2\x80\xac", "db.internal:5432/tcp  Postgres \\u202everp\\u202c  -",
       "\"Postgres \\u202everp\\u202c\""},
      {"\xe2\x81\xa7\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\xe2\x81\xa9", "db.internal:5432/tcp  \\u2067שלום\\u2069  -",
       "\"\\u2067שלום\\u2069\""},
      {"Café", "db.internal:5432/tcp  Café  -", "\"Café\""},
  };
  for (const Case& c : cases) {
    // Neither connected nor barred by the domains, the tunnel has "-" as its state, which is the
    // dash that ends each expected row.
    const Json tunnel = {{"hostname", "db.internal"}, {"listenPort", 5432}, {"friendlyName", c.friendly_name},
                         {"transport", "tcp"}, {"isConnected", false}, {"hash", "0123456789"}, {"allowed", true}};
    const Json profiles = Json::array({{{"hostname", "r.example"}, {"hash", "abc"}, {"tunnels", Json::array({tunnel})}}});
    const std::string table = TunnelsTable(ProfilesOf(profiles).front(), /*colour=*/false);
    EXPECT_NE(table.find(c.row), std::string::npos) << table;
    EXPECT_EQ(IndentJson(Json(c.friendly_name)), c.json);
  }
}

TEST(CliViews, HumanUnits) {
  // Units step at 1024, so 1023 is still plain bytes. The last value needs a 64-bit literal, since
  // 3 << 40 does not fit in 32 bits.
  const std::pair<std::uint64_t, const char*> bytes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {5u << 20, "5.0 MiB"}, {3ull << 40, "3.0 TiB"}};
  for (const auto& [value, text] : bytes) EXPECT_EQ(HumanBytes(value), text);
  // At most the two largest units are shown: 97200 is 86400 + 10800, so "1d 3h", and 192 is 180 +
  // 12, so "3m 12s". A negative duration, as from clocks that disagree, is shown as zero.
  const std::pair<int, const char*> durations[] = {{0, "0s"}, {59, "59s"}, {192, "3m 12s"}, {7500, "2h 5m"},
                                                   {97200, "1d 3h"}, {-5, "0s"}};
  for (const auto& [value, text] : durations) EXPECT_EQ(HumanDuration(std::chrono::seconds(value)), text);
  // Only the form with "T" and a closing "Z" is accepted; a space or a numeric offset gives no
  // value instead of a wrongly shifted time.
  EXPECT_FALSE(ParseUtcTime("2026-12-16 15:00:00"));
  EXPECT_FALSE(ParseUtcTime("2026-12-16T15:00:00+01:00"));
  // The digits after the point are a decimal fraction, so ".5" means 500 ms, not 5.
  EXPECT_EQ(*ParseUtcTime("2026-12-16T15:00:00.5Z") - kNow, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace farrowlink::cli
