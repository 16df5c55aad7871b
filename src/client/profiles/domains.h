// Which host names a profile's tunnels may map on this workstation. A receiver names its
// tunnels, but a name in the hosts file redirects every program of every user on the machine:
// so the user, not the receiver, decides which DNS domains a profile may claim. A tunnel whose
// name lies outside them is still listed, but never gets an alias or a hosts line.
//
// A domain d admits the name d itself and every name that ends in "." + d; letter case and one
// trailing dot do not matter. Some names are never mapped, whatever the domains.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace farrowlink::client::profiles {

// Suffixes reserved for private networks, which no public name can fall under; every default
// list ends with them.
inline constexpr std::string_view kSpecialUseDomains[] = {"internal", "home.arpa"};

// The form names and domains are compared in: lower case, without one trailing dot.
std::string CanonicalName(std::string_view name);

// The host part of a receiver's "host[:port]" (as a profile names it), in canonical form; an
// IPv6 address keeps its brackets. Text that does not parse is taken whole.
std::string ReceiverHostName(std::string_view host);

// Whether text can go into a hosts file as a host name: letters, digits, "-" and ".", 1 to 253
// characters. Anything else could add names or lines of its own to the file.
bool IsDnsName(std::string_view text);

// Why the name is never mapped, or nullopt when it may be: "localhost" and names below it
// (resolvers answer them from the machine itself), and names that end in a number (resolvers
// and browsers read them as IP addresses: "10.1.2.3", "127.1", "0x7f.1").
std::optional<std::string> NeverMappedReason(std::string_view name);

// Whether one of domains admits name (see above).
bool InDomains(std::string_view name, const std::vector<std::string>& domains);

// Whether a tunnel of that name may be connected under those domains: a DNS name, not one of
// the names never mapped, and in the domains. A name in the hosts file is checked only when
// connecting, against the file as it is then.
bool MayMap(std::string_view name, const std::vector<std::string>& domains);

// Whether a domain in canonical form is on the public suffix list ("com", "co.uk", "github.io"):
// every registrant's names lie below it, so a profile allowed it would map names of anyone.
// Only the list's own rules count: a name it does not know ("internal", "corp.example") is none.
bool IsPublicSuffix(const std::string& canonical);

// Domains as the user wrote them, in canonical form, duplicates dropped, order kept. Fails with
// "invalid domain %q: ..." for text that is no DNS name (empty labels included) or that ends in
// a number.
[[nodiscard]] Result<std::vector<std::string>> ParseDomains(const std::vector<std::string>& texts);

// The domains of a profile whose user named none: the registrable domain of the receiver's
// host when it is a name (after the public suffix list: "corp.example.co.uk" gives
// "example.co.uk"), then the special-use suffixes. host may carry a ":port"; an IP address (v4,
// or v6 in brackets) or a host that does not parse gets the special-use suffixes only.
std::vector<std::string> DefaultDomains(std::string_view host);

}  // namespace farrowlink::client::profiles
