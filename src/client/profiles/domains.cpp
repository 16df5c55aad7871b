/*
 * Decides which host names may be mapped to tunnels and which domains a profile covers, from a
 * user's list or derived from the receiver's host. Comparisons rest on one canonical form, made by
 * CanonicalName: lower case, without the final dot. MayMap combines the separate checks on a
 * single name, while ParseDomains and DefaultDomains build lists already in that form. Registrable
 * domains and public suffixes come from one libpsl list, loaded at first use and shared by the
 * process.
 */
#include "client/profiles/domains.h"

#include <libpsl.h>

#include <algorithm>

#include <boost/url/parse.hpp>

#include "lib/base/goformat.h"

namespace farrowlink::client::profiles {
namespace {

// The longest a DNS name can be when written as text without its final dot.
constexpr std::size_t kMaxNameLength = 253;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The last label is a decimal, octal or hexadecimal number: the URL standard and inet_aton
// then read the whole name as an IPv4 address, so a hosts line for it would never be asked.
bool EndsInNumber(std::string_view canonical) {
  const auto dot = canonical.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? canonical : canonical.substr(dot + 1);
  // Needed because all_of is true for an empty range, which would make a name ending in a dot
  // count as a number.
  if (last.empty()) return false;
  if (std::ranges::all_of(last, IsDigit)) return true;
  // corp.0x1f matches, and so does a bare 0x, whose empty rest passes all_of.
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::ranges::all_of(last.substr(2), IsHexDigit);
}

bool HasEmptyLabel(std::string_view canonical) {
  // CanonicalName takes off one dot only, so "corp.." arrives as "corp." and is caught by the
  // check on the last character.
  return canonical.empty() || canonical.front() == '.' || canonical.back() == '.' ||
         canonical.find("..") != std::string_view::npos;
}

// The newest list on this machine: the publicsuffix package's file when it is newer than the
// copy built into libpsl. Read once; nullptr when neither is there.
const psl_ctx_t* SuffixList() {
  // A function-local static is initialised once even when several threads arrive together. The
  // list is kept for the life of the process.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

std::optional<std::string> RegistrableDomain(const std::string& canonical) {
  const psl_ctx_t* list = SuffixList();
  if (list == nullptr) return std::nullopt;
  // vpn.corp.co.uk gives corp.co.uk; co.uk, itself a suffix, gives nullptr. The result points into
  // canonical, hence the copy.
  const char* registrable = psl_registrable_domain(list, canonical.c_str());
  if (registrable == nullptr) return std::nullopt;
  return std::string(registrable);
}

}  // namespace

bool IsPublicSuffix(const std::string& canonical) {
  // With no list at all the answer is false: no name is then held to be a public suffix.
  const psl_ctx_t* list = SuffixList();
  // Without the list's implicit "*" rule, which would make every unknown top-level name
  // ("internal", "corp") a suffix of its own.
  return list != nullptr && psl_is_public_suffix2(list, canonical.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

std::string CanonicalName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string canonical(name);
  // Only ASCII letters change, whatever the locale; other bytes pass through as they are.
  for (char& c : canonical)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return canonical;
}

std::string ReceiverHostName(std::string_view host) {
  // Parsing as an authority drops the port: VPN.corp.example:8443 becomes vpn.corp.example. Text
  // that does not parse is canonicalised whole.
  const auto authority = boost::urls::parse_authority(host);
  if (!authority) return CanonicalName(host);
  if (authority->host_type() == boost::urls::host_type::name) return CanonicalName(authority->host_name());
  // An IPv6 address keeps its brackets, so [::1]:443 gives [::1].
  return CanonicalName(authority->encoded_host());
}

// Looks at length and characters only: "a..b" passes, which is why callers that need well-formed
// labels also ask HasEmptyLabel.
bool IsDnsName(std::string_view text) {
  if (text.empty() || text.size() > kMaxNameLength) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '.';
  });
}

std::optional<std::string> NeverMappedReason(std::string_view name) {
  const std::string canonical = CanonicalName(name);
  // The dot in the suffix matters: db.localhost is held back, mylocalhost is not.
  if (canonical == "localhost" || canonical.ends_with(".localhost"))
    return Sprintf("%q is a localhost name, which always stays on this computer", std::string(name));
  if (EndsInNumber(canonical)) return Sprintf("%q reads as an IP address, not a host name", std::string(name));
  return std::nullopt;
}

bool InDomains(std::string_view name, const std::vector<std::string>& domains) {
  const std::string canonical = CanonicalName(name);
  return std::ranges::any_of(domains, [&](const std::string& domain) {
    const std::string suffix = CanonicalName(domain);
    // An empty domain would otherwise match any name that still ends in a dot.
    if (suffix.empty()) return false;
    if (canonical == suffix) return true;
    // For db.corp.example (15 characters) and corp.example (12) the character at index 2 is the
    // dot, so it matches; mycorp.example has a y there and does not. The size test keeps the index
    // from wrapping below zero.
    return canonical.size() > suffix.size() && canonical.ends_with(suffix) &&
           canonical[canonical.size() - suffix.size() - 1] == '.';
  });
}

bool MayMap(std::string_view name, const std::vector<std::string>& domains) {
  return IsDnsName(name) && !NeverMappedReason(name) && InDomains(name, domains);
}

Result<std::vector<std::string>> ParseDomains(const std::vector<std::string>& texts) {
  std::vector<std::string> domains;
  // The first bad entry fails the whole list; otherwise the order given is kept.
  for (const std::string& text : texts) {
    const std::string canonical = CanonicalName(text);
    // A lone "." consists of permitted characters but is empty once canonical, so both checks are
    // needed.
    if (!IsDnsName(text) || HasEmptyLabel(canonical))
      return Fail(Sprintf("invalid domain %q: a domain is a DNS name such as corp.example", text));
    if (EndsInNumber(canonical))
      return Fail(Sprintf("invalid domain %q: it reads as an IP address, not a DNS name", text));
    // Corp.Example and corp.example. are one domain and are stored once.
    if (std::ranges::find(domains, canonical) == domains.end()) domains.push_back(canonical);
  }
  return domains;
}

std::vector<std::string> DefaultDomains(std::string_view host) {
  std::vector<std::string> domains;
  const auto authority = boost::urls::parse_authority(host);
  // An IP address, a host that does not parse or a bare public suffix adds nothing here, leaving
  // just the special-use domains.
  if (authority && authority->host_type() == boost::urls::host_type::name) {
    const std::string canonical = CanonicalName(authority->host_name());
    if (IsDnsName(canonical) && !HasEmptyLabel(canonical) && !EndsInNumber(canonical)) {
      if (auto registrable = RegistrableDomain(canonical)) domains.push_back(std::move(*registrable));
    }
  }
  // Appended after the receiver's own domain, and skipped when that is already the same name.
  for (std::string_view special : kSpecialUseDomains)
    if (std::ranges::find(domains, special) == domains.end()) domains.emplace_back(special);
  return domains;
}

}  // namespace farrowlink::client::profiles
