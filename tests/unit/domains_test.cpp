/*
 * Checks the rules that decide which host names may be mapped. A list of domains comes either from
 * the user's text or from the receiver's host, and a name is then matched against it label by
 * label. Being in the list is not enough: localhost names, names that read as IP addresses and
 * names unfit for the hosts file are refused whatever the list says. The tests pass plain values
 * and share no state, so their order does not matter.
 */
#include "client/profiles/domains.h"

#include <gtest/gtest.h>

namespace farrowlink::client::profiles {
namespace {

using Domains = std::vector<std::string>;

// The match must begin at a label boundary: db.corp.example has a dot before corp.example, and
// evilcorp.example does not. Letter case and a trailing dot are ignored in the name and in the
// domain alike, so the match does not depend on the list having been cleaned first.
TEST(Domains, ADomainAdmitsItselfAndTheNamesBelowIt) {
  const Domains corp = {"corp.example", "internal"};
  struct Case {
    std::string name;
    Domains domains;
    bool allowed;
  } cases[] = {
      {"corp.example", corp, true},
      {"db.corp.example", corp, true},
      {"a.b.corp.example", corp, true},
      {"DB.Corp.Example", corp, true},
      {"db.corp.example.", corp, true},        // the trailing dot of a fully qualified name
      {"db.corp.example", {"Corp.Example."}, true},
      {"db.internal", corp, true},
      {"evilcorp.example", corp, false},       // a suffix of the text, not of the labels
      {"corp.example.evil.com", corp, false},
      {"example", corp, false},
      {"github.com", corp, false},
      {"internal", corp, true},
      {"db.internal", {}, false},              // no domains: nothing maps
      {"db.corp.example", {""}, false},        // an empty domain admits nothing
      {"github.com", {"github.com"}, true},
      {"api.github.com", {"github.com"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(InDomains(c.name, c.domains), c.allowed) << c.name;
}

TEST(Domains, SomeNamesAreNeverMappedWhateverTheDomains) {
  const Domains everything = {"localhost", "com", "internal", "3", "0x7f", "1"};
  struct Case {
    std::string name;
    bool never;
  } cases[] = {
      {"localhost", true},     {"LOCALHOST.", true},      {"x.localhost", true}, {"a.b.localhost", true},
      {"10.1.2.3", true},      {"127.1", true},           {"0x7f.1", true},      {"2130706433", true},
      {"db.0x7f", true},       {"db.internal.3", true},   {"notlocalhost.com", false}, {"localhost.com", false},
      {"db.internal", false},  {"0xdb.internal", false},  {"10.1.2.3.com", false},
  };
  // The last label decides whether a name reads as an address. If it is a decimal or 0x number the
  // name is refused, as with db.internal.3, while 10.1.2.3.com and 0xdb.internal end in an
  // ordinary label and pass.
  for (const Case& c : cases) {
    EXPECT_EQ(NeverMappedReason(c.name).has_value(), c.never) << c.name;
    EXPECT_EQ(MayMap(c.name, everything), !c.never) << c.name;
  }
  EXPECT_EQ(NeverMappedReason("x.localhost"),
            "\"x.localhost\" is a localhost name, which always stays on this computer");
  EXPECT_EQ(NeverMappedReason("10.1.2.3"), "\"10.1.2.3\" reads as an IP address, not a host name");
  // A name that could not even go into the hosts file is never allowed.
  EXPECT_FALSE(MayMap("a b.internal", everything));
  // Both names end in .internal, which the list admits, so the characters inside them cause the
  // refusal. Written to a hosts file, the line break here would start a second entry for
  // y.internal.
  EXPECT_FALSE(MayMap("x\n10.0.0.1 y.internal", everything));
}

// Domains are lower-cased and lose a trailing dot before duplicates are dropped, so
// "Corp.Example." and "corp.example" count as one, kept at its first place. An empty list stays
// empty and is not replaced by the default.
TEST(Domains, UserDomainsAreCanonicalAndRefusedWhenTheyAreNoDnsName) {
  EXPECT_EQ(ParseDomains({"Corp.Example.", "internal", "corp.example", "home.arpa"}).value(),
            (Domains{"corp.example", "internal", "home.arpa"}));
  EXPECT_EQ(ParseDomains({}).value(), Domains{});
  struct Case {
    std::string text;
    std::string error;
  } refused[] = {
      {"", "invalid domain \"\": a domain is a DNS name such as corp.example"},
      {".", "invalid domain \".\": a domain is a DNS name such as corp.example"},
      {".corp.example", "invalid domain \".corp.example\": a domain is a DNS name such as corp.example"},
      {"corp..example", "invalid domain \"corp..example\": a domain is a DNS name such as corp.example"},
      {"*.corp.example", "invalid domain \"*.corp.example\": a domain is a DNS name such as corp.example"},
      {"corp example", "invalid domain \"corp example\": a domain is a DNS name such as corp.example"},
      {"10.0.0.0", "invalid domain \"10.0.0.0\": it reads as an IP address, not a DNS name"},
  };
  for (const Case& c : refused) {
    // A valid domain stands first to show that one bad entry refuses the whole list and is not
    // just skipped. The error quotes the entry as it was typed.
    const auto parsed = ParseDomains({"ok.example", c.text});
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

// The registrable domain is one label more than the public suffix: corp.example.co.uk has the
// suffix co.uk and so gives example.co.uk. It comes first, after any port is removed, and is not
// repeated when it is home.arpa itself. Addresses, with or without brackets and port, and hosts
// that are empty, malformed or without a registrable domain leave just the two special suffixes.
TEST(Domains, TheDefaultIsTheReceiversRegistrableDomainAndTheSpecialUseSuffixes) {
  struct Case {
    std::string host;
    Domains domains;
  } cases[] = {
      {"receiver.example.com", {"example.com", "internal", "home.arpa"}},
      {"Receiver.Example.COM:8443", {"example.com", "internal", "home.arpa"}},
      {"corp.example.co.uk", {"example.co.uk", "internal", "home.arpa"}},
      {"example.co.uk", {"example.co.uk", "internal", "home.arpa"}},
      {"tunnels.team.github.io", {"team.github.io", "internal", "home.arpa"}},  // a private suffix
      {"login.farrowlink.test:9443", {"farrowlink.test", "internal", "home.arpa"}},
      {"router.home.arpa", {"home.arpa", "internal"}},
      {"co.uk", {"internal", "home.arpa"}},  // a public suffix has no registrable domain
      {"localhost:9997", {"internal", "home.arpa"}},
      {"127.0.0.1:9997", {"internal", "home.arpa"}},
      {"127.0.0.1", {"internal", "home.arpa"}},
      {"[::1]:9997", {"internal", "home.arpa"}},
      {"[2001:db8::1]", {"internal", "home.arpa"}},
      {"::1", {"internal", "home.arpa"}},
      {"", {"internal", "home.arpa"}},
      {"a b.example.com", {"internal", "home.arpa"}},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultDomains(c.host), c.domains) << c.host;
}

}  // namespace
}  // namespace farrowlink::client::profiles
