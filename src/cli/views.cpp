/*
 * Turns the service's JSON answers into the text a user reads. ProfilesTable and TunnelsTable work
 * from the profile list as read by ProfilesOf, while StatusScreen reads a status object whose
 * members have other names. All three fill a Table and return its rendered text, or a plain
 * sentence when there is nothing to show. The small readers at the top give a default for a member
 * that is missing or of the wrong type, so a sparse answer shows placeholders. Colour and the
 * current time come in as arguments.
 */
#include "cli/views.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "cli/table.h"
#include "lib/base/goformat.h"

namespace farrowlink::cli {
namespace {

using Json = nlohmann::json;

std::string Text(const Json& object, const char* name, std::string_view otherwise = "") {
  if (!object.is_object()) return std::string(otherwise);
  const auto member = object.find(name);
  // An empty string counts as missing, so a blank label falls back just as an absent one does.
  if (member == object.end() || !member->is_string() || member->get_ref<const std::string&>().empty())
    return std::string(otherwise);
  return member->get<std::string>();
}

std::uint64_t Count(const Json& object, const char* name) {
  if (!object.is_object()) return 0;
  const auto member = object.find(name);
  if (member == object.end() || !member->is_number_unsigned()) {
    // The library stores parsed non-negative integers as unsigned, but a value built from a signed
    // C++ integer stays signed. This branch accepts the positive ones; negative numbers and
    // fractions give 0.
    if (member != object.end() && member->is_number_integer() && member->get<std::int64_t>() > 0)
      return static_cast<std::uint64_t>(member->get<std::int64_t>());
    return 0;
  }
  return member->get<std::uint64_t>();
}

bool Flag(const Json& object, const char* name) {
  if (!object.is_object()) return false;
  const auto member = object.find(name);
  return member != object.end() && member->is_boolean() && member->get<bool>();
}

std::string Joined(const Json& list) {
  std::string text;
  if (!list.is_array()) return text;
  for (const Json& item : list) {
    if (!item.is_string()) continue;
    // The separator depends on what has been written, not on the position, so skipped items leave
    // no stray comma.
    if (!text.empty()) text += ", ";
    text += item.get<std::string>();
  }
  return text;
}

// The inner call is the fallback of the outer one: label, then host name, then "-".
std::string ProfileName(const Json& profile) { return Text(profile, "label", Text(profile, "hostname", "-")); }

std::string TunnelNameOf(const Json& tunnel) {
  return Sprintf("%s:%d/%s", Text(tunnel, "hostname", "?"), Count(tunnel, "listenPort"),
                 Text(tunnel, "transport", "tcp"));
}

// "client credentials, token until 14:05:03 UTC", "renewing", "login expired", "browser", or
// "not logged in".
Cell LoginCell(const Json& profile) {
  // Checked first, so a leftover loginState of a logged-out profile is not shown. A state other
  // than the two below falls through to the green text.
  if (!Flag(profile, "loggedIn")) return Cell("not logged in", Colour::kDim);
  const std::string state = Text(profile, "loginState");
  if (state == "expired") return Cell("login expired", Colour::kRed);
  if (state == "renewing") return Cell("renewing", Colour::kYellow);
  std::string text = Text(profile, "login");
  if (text.empty()) text = "logged in";
  // "2026-12-16T14:05:03Z": the time of day is what a user compares with the clock.
  if (const std::string expires = Text(profile, "tokenExpiresAt"); expires.size() >= 19 && expires[10] == 'T')
    text += ", token until " + expires.substr(11, 8) + " UTC";
  return Cell(text, Colour::kGreen);
}

std::string Ago(const Json& tunnel, const char* name, std::chrono::system_clock::time_point now) {
  const auto at = ParseUtcTime(Text(tunnel, name));
  if (!at) return "-";
  // A time later than now, as when two clocks differ, gives "0s ago", because HumanDuration raises
  // negative lengths to zero.
  return HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(now - *at)) + " ago";
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseUtcTime(std::string_view text) {
  std::tm parts{};
  int consumed = 0;
  const std::string copy(text);
  // sscanf needs a terminated string, hence the copy. %n stores how many characters were read but
  // is not counted in the result, so success is 6 and not 7.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6)
    return std::nullopt;
  std::string_view rest = text.substr(static_cast<std::size_t>(consumed));
  std::chrono::milliseconds fraction{0};
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    int digits = 0, value = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Only the first three digits count; further ones are read past. ".123456789" gives 123 ms.
      // ".5" gives 5 after one digit, and the loop below multiplies by 10 twice to make 500 ms.
      if (digits < 3) value = value * 10 + (rest.front() - '0'), ++digits;
      rest.remove_prefix(1);
    }
    while (digits++ < 3) value *= 10;
    fraction = std::chrono::milliseconds(value);
  }
  // The text must end in exactly "Z". An offset such as "+01:00" is refused, since timegm below
  // takes the parts as UTC.
  if (rest != "Z") return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  const std::time_t seconds = ::timegm(&parts);
  if (seconds == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds) + fraction;
}

std::string ProfilesTable(const Json& profiles, bool colour) {
  Table table({"PROFILE", "HOST", "LOGIN", "TUNNELS", "DOMAINS", "HASH"});
  for (const ProfileRef& profile : ProfilesOf(profiles)) {
    const std::vector<TunnelRef> tunnels = TunnelsOf(profile);
    std::size_t connected = 0;
    // Non-objects read as not connected here and are skipped by TunnelsOf, so the first number of
    // "1 of 3 connected" cannot exceed the second.
    for (const Json& tunnel : profile.tunnels.is_array() ? profile.tunnels : Json::array())
      if (Flag(tunnel, "isConnected")) ++connected;
    // Wrapped as JSON because Joined takes a JSON list.
    const Json domains = profile.domains;
    // A profile whose tunnels were not fetched shows "-" in that column, while an empty list shows
    // "0 of 0 connected".
    table.Add({profile.label.empty() ? "-" : profile.label, profile.hostname,
               profile.active ? Cell("logged in", Colour::kGreen) : Cell("not logged in", Colour::kDim),
               profile.tunnels.is_array() ? Sprintf("%d of %d connected", connected, tunnels.size()) : "-",
               Joined(domains).empty() ? "-" : Joined(domains), ShortHash(profile.hash)});
  }
  if (table.Empty())
    return "No profiles yet. Add one with: farrowlink profile add --hostname <receiver> --label <name>\n";
  return table.Render(colour);
}

std::string TunnelsTable(const ProfileRef& profile, bool colour) {
  if (!profile.tunnels.is_array() || profile.tunnels.empty())
    return Sprintf("Profile %s has no tunnels%s.\n", profile.label.empty() ? profile.hostname : profile.label,
                   profile.active ? "" : " yet: log it in with `farrowlink profile get` to fetch them");
  // Pointers into profile.tunnels, which stays unchanged while they are in use; this sorts the
  // entries without copying them.
  std::vector<const Json*> order;
  for (const Json& tunnel : profile.tunnels)
    if (tunnel.is_object()) order.push_back(&tunnel);
  // Connected tunnels come first. The stable sort keeps the service's order within both groups, so
  // rows do not jump about between calls.
  std::ranges::stable_sort(order, [](const Json* a, const Json* b) {
    return Flag(*a, "isConnected") && !Flag(*b, "isConnected");
  });
  Table table({"TUNNEL", "NAME", "STATE", "LISTENER", "HASH"});
  for (const Json* tunnel : order) {
    const bool connected = Flag(*tunnel, "isConnected");
    // A missing member means allowed; one that is present must be true. The state below looks at
    // connected first, so a connected tunnel is shown as such even when it is not allowed.
    const bool allowed = !tunnel->contains("allowed") || Flag(*tunnel, "allowed");
    Cell state = connected ? Cell("connected", Colour::kGreen)
                 : allowed ? Cell("-")
                           : Cell("not allowed by the profile's domains", Colour::kYellow);
    const std::string alias = Text(*tunnel, "loopbackAlias");
    table.Add({TunnelNameOf(*tunnel), Text(*tunnel, "friendlyName", "-"), std::move(state),
               connected && !alias.empty() ? Sprintf("%s:%d", alias, Count(*tunnel, "listenPort")) : "-",
               ShortHash(Text(*tunnel, "hash"))});
  }
  return table.Render(colour);
}

std::string StatusScreen(const Json& status, bool colour, std::chrono::system_clock::time_point now) {
  // value throws on anything but an object, hence the test. A missing service member becomes null,
  // which Flag reads as not running, so the screen ends with the hint on starting it.
  const Json service = status.is_object() ? status.value("service", Json()) : Json();
  std::string text;
  if (!Flag(service, "running")) {
    text += Paint("Client service: not running", Colour::kRed, colour) + "\n";
    text += Sprintf("  no control socket at %s\n", Text(service, "socket", "?"));
    text += "  Start it with `sudo farrowlink listener client` (or your service manager).\n";
    return text;
  }
  text += Sprintf("%s  version %s, up %s, pid %d\n", Paint("Client service: running", Colour::kGreen, colour),
                  Text(service, "version", "?"), HumanDuration(std::chrono::seconds(Count(service, "uptimeSeconds"))),
                  Count(service, "pid"));
  text += Sprintf("  socket %s\n", Text(service, "socket", "?"));
  // The reference keeps the returned temporary alive to the end of the function.
  const std::string& mine = Text(service, "cliVersion");
  if (!mine.empty() && mine != Text(service, "version"))
    text += Paint(Sprintf("  this command is version %s: restart the service to run the same version", mine),
                  Colour::kYellow, colour) +
            "\n";

  // These entries use "loggedIn" and "connected" where the profile list has "active" and
  // "isConnected", so ProfilesOf and TunnelsOf do not fit them.
  const Json profiles = status.is_object() ? status.value("profiles", Json::array()) : Json::array();
  text += "\n";
  if (!profiles.is_array() || profiles.empty()) {
    text += "No profiles yet. Add one with: farrowlink profile add --hostname <receiver> --label <name>\n";
    return text;
  }
  // Both tables are filled in one pass and rendered afterwards, so the tunnels of all profiles
  // share one set of column widths and follow the whole profile table.
  Table profile_table({"PROFILE", "HOST", "LOGIN", "DOMAINS", "HASH"});
  Table tunnel_table({"TUNNEL", "PROFILE", "LISTENER", "OPEN", "TOTAL", "SENT", "RECEIVED", "LAST ACTIVITY",
                      "LAST ERROR"});
  for (const Json& profile : profiles) {
    const bool logged_in = Flag(profile, "loggedIn");
    // An expired login still has loggedIn set; the flag replaces the last error of every connected
    // tunnel of this profile.
    const bool expired = logged_in && Text(profile, "loginState") == "expired";
    profile_table.Add({ProfileName(profile), Text(profile, "hostname", "-"), LoginCell(profile),
                       Joined(profile.is_object() ? profile.value("domains", Json()) : Json()),
                       ShortHash(Text(profile, "hash"))});
    const Json tunnels = profile.is_object() ? profile.value("tunnels", Json()) : Json();
    // The profile's own row is already in, so a profile without a tunnel list still appears.
    if (!tunnels.is_array()) continue;
    for (const Json& tunnel : tunnels) {
      if (!Flag(tunnel, "connected")) continue;
      // Its listener still takes connections, which the receiver refuses until the next login.
      const std::string error = expired ? std::string("login expired") : Text(tunnel, "lastError");
      tunnel_table.Add({TunnelNameOf(tunnel), ProfileName(profile), Text(tunnel, "listener", "-"),
                        std::to_string(Count(tunnel, "openConnections")),
                        std::to_string(Count(tunnel, "connectionsTotal")), HumanBytes(Count(tunnel, "bytesSent")),
                        HumanBytes(Count(tunnel, "bytesReceived")), Ago(tunnel, "lastActivity", now),
                        error.empty() ? Cell("-") : Cell(error, Colour::kRed)});
    }
  }
  text += profile_table.Render(colour);
  text += "\n";
  if (tunnel_table.Empty())
    text += "No tunnel is connected. Connect one with: farrowlink tunnel connect <tunnel>\n";
  else
    text += tunnel_table.Render(colour);
  return text;
}

}  // namespace farrowlink::cli
