/*
 * Reads the loosely typed profile list into plain records, then narrows those records to one.
 * ProfilesOf and TunnelsOf do the reading. ResolveProfile and ResolveTunnel pass the records
 * through an ordered list of predicates in FirstMatchingForm, which hands back the matches of the
 * first predicate that has any. A single match is returned; none or several become an error that
 * ends in a printed table of candidates. Nothing is kept between calls, so each resolution works
 * from the list it is given.
 */
#include "cli/names.h"

#include <algorithm>
#include <functional>

#include "lib/base/goformat.h"

namespace farrowlink::cli {
namespace {

std::string Text(const nlohmann::json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // tolower is defined only for values an unsigned char can hold, so bytes above 127 in a name
  // need the cast where char is signed. Ranges of different length compare unequal.
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                                   std::tolower(static_cast<unsigned char>(y)); });
}

// Host names as resolvers read them: any letter case, and one trailing dot changes nothing
// ("db.internal." names db.internal).
bool SameHost(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  // The test comes after the dots are removed, so neither "" nor "." matches a tunnel whose host
  // name is missing. Only one dot goes from each side: "db.." does not equal "db".
  return !a.empty() && EqualsIgnoringCase(a, b);
}

bool IsHashPrefix(std::string_view query, std::string_view hash) {
  // The upper bound keeps a query longer than the hash from matching its beginning. With a minimum
  // of 6, "3fa9c" is refused and "3fa9c1" is compared.
  if (query.size() < kMinimumHashPrefix || query.size() > hash.size()) return false;
  if (!std::ranges::all_of(query, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return false;
  return EqualsIgnoringCase(query, hash.substr(0, query.size()));
}

// Rows of text in columns as wide as their widest cell, each line indented by two spaces.
std::string Columns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Rows may differ in length; a column gets its width entry when the first row that reaches
      // it is read.
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], row[i].size());
    }
  std::string text;
  for (const auto& row : rows) {
    std::string line = " ";
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += ' ';
      line += row[i];
      // One blank here and one before the next cell make the gap of two. In a column 4 wide, "db"
      // is followed by 2 + 1 blanks and then 1 more, so the next cell starts 6 after the start of
      // this one. The last cell is not padded.
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 1, ' ');
    }
    // The break goes before each line, not after it, so the result can follow the colon of an
    // error message directly and the message ends without a line break.
    text += '\n' + line;
  }
  return text;
}

std::string ListProfiles(const std::vector<ProfileRef>& profiles) {
  std::vector<std::vector<std::string>> rows;
  for (const ProfileRef& profile : profiles)
    rows.push_back({profile.label.empty() ? "-" : profile.label, profile.hostname, ShortHash(profile.hash),
                    profile.active ? "logged in" : "not logged in"});
  return Columns(rows);
}

std::string ListTunnels(const std::vector<TunnelRef>& tunnels) {
  std::vector<std::vector<std::string>> rows;
  for (const TunnelRef& tunnel : tunnels)
    rows.push_back({TunnelName(tunnel), tunnel.friendly_name.empty() ? "-" : tunnel.friendly_name,
                    "profile " + (tunnel.profile.label.empty() ? tunnel.profile.hostname : tunnel.profile.label),
                    ShortHash(tunnel.hash)});
  return Columns(rows);
}

// The candidates of the first form that matches any; empty when none does.
template <class Ref>
std::vector<Ref> FirstMatchingForm(const std::vector<Ref>& all,
                                   const std::vector<std::function<bool(const Ref&)>>& forms) {
  // Every match of the deciding form is returned, in list order, because the callers need the
  // count to tell an answer from an ambiguity. Later forms are not run once one has matched.
  for (const auto& matches : forms) {
    std::vector<Ref> found;
    std::ranges::copy_if(all, std::back_inserter(found), matches);
    if (!found.empty()) return found;
  }
  return {};
}

std::vector<ProfileRef> LoggedIn(const std::vector<ProfileRef>& profiles) {
  std::vector<ProfileRef> active;
  std::ranges::copy_if(profiles, std::back_inserter(active), &ProfileRef::active);
  return active;
}

}  // namespace

std::string ShortHash(std::string_view hash) { return std::string(hash.substr(0, kShortHashLength)); }

std::string TunnelName(const TunnelRef& tunnel) {
  // For example "db.internal:5432/tcp". ResolveTunnel takes this text back as a query, so a change
  // of format here needs the same change in its parsing, including the default of "tcp".
  return Sprintf("%s:%d/%s", tunnel.hostname, tunnel.listen_port, tunnel.transport.empty() ? "tcp" : tunnel.transport);
}

std::vector<ProfileRef> ProfilesOf(const nlohmann::json& profiles) {
  std::vector<ProfileRef> refs;
  if (!profiles.is_array()) return refs;
  for (const nlohmann::json& entry : profiles) {
    if (!entry.is_object()) continue;
    // The reference holds only until the next emplace_back, which may move the records; it is not
    // used past this iteration.
    ProfileRef& ref = refs.emplace_back();
    ref.hash = Text(entry, "hash");
    ref.label = Text(entry, "label");
    ref.hostname = Text(entry, "hostname");
    const auto active = entry.find("active");
    // Only a JSON true counts as logged in; 1 or "true" reads as logged out.
    ref.active = active != entry.end() && active->is_boolean() && active->get<bool>();
    // Copied whatever its type. TunnelsOf checks for a list, and the views tell null (not fetched)
    // from an empty list.
    if (const auto tunnels = entry.find("tunnels"); tunnels != entry.end()) ref.tunnels = *tunnels;
    if (const auto domains = entry.find("domains"); domains != entry.end() && domains->is_array())
      for (const nlohmann::json& domain : *domains)
        if (domain.is_string()) ref.domains.push_back(domain.get<std::string>());
  }
  return refs;
}

std::vector<TunnelRef> TunnelsOf(const ProfileRef& profile) {
  std::vector<TunnelRef> refs;
  if (!profile.tunnels.is_array()) return refs;
  for (const nlohmann::json& entry : profile.tunnels) {
    if (!entry.is_object()) continue;
    TunnelRef& ref = refs.emplace_back();
    ref.profile = profile;
    // A record taken from here therefore has no tunnels to search: passing its profile to
    // ResolveTunnel finds nothing.
    ref.profile.tunnels = nullptr;  // one copy of the list is enough
    ref.hash = Text(entry, "hash");
    ref.hostname = Text(entry, "hostname");
    ref.friendly_name = Text(entry, "friendlyName");
    ref.transport = Text(entry, "transport");
    const auto port = entry.find("listenPort");
    // A port sent as text or as a fraction leaves listen_port at 0.
    if (port != entry.end() && port->is_number_integer()) ref.listen_port = port->get<std::int64_t>();
  }
  return refs;
}

Result<ProfileRef> ResolveProfile(const nlohmann::json& profiles, const std::optional<std::string>& query,
                                  ProfileDefault fallback) {
  const std::vector<ProfileRef> all = ProfilesOf(profiles);
  if (all.empty())
    return Fail("There is no profile yet: add one with `farrowlink profile add --hostname <receiver> --label <name>`.");
  if (!query) {
    // The two defaults differ when several profiles exist and one is logged in: a tunnel command
    // takes that one, while a profile command asks for a name. Here a sole profile is taken
    // whether or not it is logged in.
    if (fallback == ProfileDefault::kOnlyProfile) {
      if (all.size() == 1) return all.front();
      return Fail(Sprintf("There are %d profiles; name one (by label, host name or hash):%s", all.size(),
                          ListProfiles(all)));
    }
    const std::vector<ProfileRef> active = LoggedIn(all);
    if (active.size() == 1) return active.front();
    if (active.empty())
      return Fail("No profile is logged in; log one in with `farrowlink profile get <profile>`. Profiles:" +
                  ListProfiles(all));
    return Fail(Sprintf("%d profiles are logged in; name one with --profile:%s", active.size(), ListProfiles(active)));
  }
  const std::string& q = *query;
  // The order settles clashes. "decade" is also six hexadecimal digits, but a profile with that
  // label is found before any hash prefix is tried. With labels "Office" and "office", typing
  // "office" finds the second, while "OFFICE" reaches the third form and is ambiguous. A label and
  // a host name share one form, so a query that is the label of one profile and the host of
  // another is ambiguous too.
  const std::vector<ProfileRef> found = FirstMatchingForm<ProfileRef>(
      all, {
               [&](const ProfileRef& p) { return EqualsIgnoringCase(p.hash, q) && q.size() == p.hash.size(); },
               [&](const ProfileRef& p) { return p.label == q || EqualsIgnoringCase(p.hostname, q); },
               [&](const ProfileRef& p) { return EqualsIgnoringCase(p.label, q); },
               [&](const ProfileRef& p) { return IsHashPrefix(q, p.hash); },
           });
  if (found.size() == 1) return found.front();
  if (found.empty()) return Fail(Sprintf("No profile is named \"%s\". Profiles:%s", q, ListProfiles(all)));
  return Fail(Sprintf("\"%s\" names %d profiles; name one of them by host name or a longer hash:%s", q, found.size(),
                      ListProfiles(found)));
}

Result<TunnelRef> ResolveTunnel(const nlohmann::json& profiles, const std::optional<ProfileRef>& profile,
                                std::string_view query) {
  std::vector<TunnelRef> all;
  // A given profile is searched whether or not it is logged in, and the profiles argument is then
  // not read.
  if (profile) {
    all = TunnelsOf(*profile);
  } else {
    const std::vector<ProfileRef> active = LoggedIn(ProfilesOf(profiles));
    if (active.empty())
      return Fail(Sprintf("No profile is logged in, so no tunnel is known by the name \"%s\"; log a profile in "
                          "with `farrowlink profile get <profile>`.",
                          query));
    for (const ProfileRef& each : active) std::ranges::move(TunnelsOf(each), std::back_inserter(all));
  }
  const std::string where = profile ? " of profile " + (profile->label.empty() ? profile->hostname : profile->label)
                                    : std::string(" of the logged-in profiles");
  if (all.empty()) return Fail(Sprintf("No tunnel%s is named \"%s\": there are no tunnels%s.", where, query, where));

  // "host:port", with the transport after a slash allowed as the tables print it.
  std::string_view host_port = query;
  std::string_view transport;
  // Trace of "db.internal:5432/udp": the last slash gives transport "udp", the last colon gives
  // host "db.internal" and the digits give port 5432. The views point into query and are used only
  // during this call.
  if (const auto slash = host_port.rfind('/'); slash != std::string_view::npos) {
    transport = host_port.substr(slash + 1);
    host_port = host_port.substr(0, slash);
  }
  std::string_view host;
  std::optional<std::int64_t> port;
  // Taking the last colon leaves earlier ones in the host: "::1:5432" splits into "::1" and 5432.
  if (const auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    const std::string_view digits = host_port.substr(colon + 1);
    std::int64_t value = 0;
    // Five digits keep the value at 99999 or less, so it cannot overflow. Anything else after the
    // colon leaves port unset, which turns the host:port form off and leaves the query to the
    // other forms.
    if (!digits.empty() && digits.size() <= 5 &&
        std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      for (char c : digits) value = value * 10 + (c - '0');
      port = value;
    }
  }
  const std::vector<TunnelRef> found = FirstMatchingForm<TunnelRef>(
      all, {
               [&](const TunnelRef& t) { return EqualsIgnoringCase(t.hash, query) && query.size() == t.hash.size(); },
               [&](const TunnelRef& t) {
                 // Without a transport, a tcp and a udp tunnel on the same host and port both
                 // match and are reported as ambiguous; adding "/udp" picks one. A tunnel that
                 // names no transport answers to "/tcp".
                 return port && *port == t.listen_port && SameHost(t.hostname, host) &&
                        (transport.empty() || EqualsIgnoringCase(transport, t.transport.empty() ? "tcp" : t.transport));
               },
               [&](const TunnelRef& t) { return SameHost(t.hostname, query); },
               [&](const TunnelRef& t) { return !t.friendly_name.empty() && t.friendly_name == query; },
               [&](const TunnelRef& t) { return EqualsIgnoringCase(t.friendly_name, query) && !query.empty(); },
               [&](const TunnelRef& t) { return IsHashPrefix(query, t.hash); },
           });
  if (found.size() == 1) return found.front();
  // With no match the whole searched set is listed, as the user may have mistyped; with several,
  // only those that matched.
  if (found.empty()) return Fail(Sprintf("No tunnel%s is named \"%s\". Tunnels:%s", where, query, ListTunnels(all)));
  return Fail(Sprintf("\"%s\" names %d tunnels%s; name one by host:port%s:%s", query, found.size(), where,
                      profile ? "" : " or give --profile", ListTunnels(found)));
}

}  // namespace farrowlink::cli
