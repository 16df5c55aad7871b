// What HostNetwork removes (only its own aliases and marked lines) and what it maps (only names
// the profile's domains allow, never some names at all, never over the user's own lines).
#include "client/host/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "support/capture.h"
#include "support/process.h"

namespace farrowlink::client::host {
namespace {

using profiles::TunnelPtr;
using Calls = std::vector<std::string>;

// Records every call; every address is "present", so a removal always runs the tool.
class RecordingAliaser final : public Aliaser {
 public:
  // Both mutations report success to the caller, so the tests never meet a failing address tool.
  bool Add(std::string_view address) override { return Record("Add ", address); }
  // Exists leaves no entry in the log, so the expected call lists hold additions and removals
  // only.
  bool Exists(std::string_view) override { return true; }
  bool Remove(std::string_view address) override { return Record("Remove ", address); }
  Calls Take() {
    std::lock_guard lock(mutex_);
    // The exchange empties the log under the lock, so each check sees just the calls made since
    // the previous Take.
    return std::exchange(calls_, {});
  }

 private:
  bool Record(std::string_view verb, std::string_view address) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(verb) + std::string(address));
    return true;
  }
  std::mutex mutex_;
  Calls calls_;
};

// Appended to a hosts line, this text makes the service treat the line as its own. It has to match
// what the service writes byte for byte, because the mapping test compares the whole file; the
// leading space parts it from the host name.
constexpr char kMarked[] = " rovazovoridorevarur.irovo";

class HostOwnership : public ::testing::Test {
 protected:
  // The hosts file is written before Startup runs, because Startup already cleans it and may call
  // the aliaser. The raw pointer is taken before the move, since the unique_ptr is empty
  // afterwards, and it is usable only while the network keeps the aliaser alive.
  void Start(const std::string& hosts, IPv4 first_alias = kFirstAlias) {
    path_ = dir_.Write("hosts", hosts);
    network_ = std::make_unique<HostNetwork>(registry_, path_, first_alias);
    auto aliaser = std::make_unique<RecordingAliaser>();
    aliaser_ = aliaser.get();
    network_->Startup(std::move(aliaser));
  }
  profiles::ProfilePtr Profile(std::vector<std::string> domains) {
    auto profile = std::make_shared<profiles::Profile>();
    // The hash turns up again in the refusal texts, as "--hash ph".
    profile->Hash = "ph";
    profile->Domains = std::move(domains);
    return profile;
  }
  // An empty alias stands for a tunnel that is not mapped yet; a filled one plays a record that
  // claims an address.
  static TunnelPtr Tunnel(std::string name, std::string alias = "") {
    auto tunnel = std::make_shared<profiles::Tunnel>();
    tunnel->Hostname = std::move(name);
    tunnel->LoopbackAlias = std::move(alias);
    return tunnel;
  }
  // Reads the file from disk again on each call and returns it unchanged, so comparisons also
  // catch a difference in spacing or line ends.
  std::string Hosts() const {
    std::ifstream in(path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Members are destroyed in reverse order, so network_ goes before the registry it was built with
  // and before the directory that holds its hosts file.
  testing::TempDir dir_;
  std::string path_;
  profiles::Registry registry_;
  std::unique_ptr<HostNetwork> network_;
  RecordingAliaser* aliaser_ = nullptr;
  testing::CaptureFd quiet_{STDOUT_FILENO};  // the service's progress lines
};

// No line here carries the marker. The last one has an address inside the alias range, so a rule
// that went by the address alone would wrongly take it for the service's own.
const char kWorkstationHosts[] =
    "127.0.0.1        localhost\n"
    "::1              localhost ip6-localhost\n"
    "127.0.1.1        workstation\n"
    "10.0.0.10        fileserver.corp\n"
    "127.19.26.9      users-own.example\n";

TEST_F(HostOwnership, ARecordsAliasIsRemovedOnlyWhenThisServiceAddedIt) {
  Start(kWorkstationHosts);
  // Whatever put these into a record, none was added by this service.
  for (const char* claimed : {"127.0.0.1", "::1", "127.0.1.1", "10.0.0.10", "127.19.26.9", "127.19.26.2", "lo"}) {
    const TunnelPtr tunnel = Tunnel("t.internal", claimed);
    // The call reports success although nothing is taken away: a claim the service cannot back is
    // simply dropped, and the alias in the record is cleared.
    EXPECT_TRUE(network_->RemoveHostAndAlias(tunnel)) << claimed;
    // The list form has to apply the same ownership rule as the single one.
    EXPECT_TRUE(network_->RemoveHostsAndAliases({Tunnel("u.internal", claimed)})) << claimed;
    EXPECT_EQ(tunnel->LoopbackAlias, "") << claimed;
    EXPECT_EQ(aliaser_->Take(), Calls{}) << claimed;
    EXPECT_EQ(Hosts(), kWorkstationHosts) << claimed;
  }

  // Its own alias goes, with its marked line only: a line the user added for the address stays.
  const TunnelPtr own = Tunnel("db.internal");
  // This overload takes no profile, so no domain list plays a part in this test.
  ASSERT_TRUE(network_->AddHostAndAlias(own));
  // The allocator starts at the lowest address of the range and writes its choice into the record.
  ASSERT_EQ(own->LoopbackAlias, "127.19.26.2");
  {
    // The temporary stream closes at the end of the statement, so the line is on disk before the
    // removal below reads the file.
    std::ofstream(path_, std::ios::app) << "127.19.26.2 pinned-by-user\n";
  }
  // Copied before the removal, which clears the alias in the record; the copy goes on naming
  // 127.19.26.2.
  const TunnelPtr copy = std::make_shared<profiles::Tunnel>(*own);
  EXPECT_TRUE(network_->RemoveHostAndAlias(own));
  EXPECT_EQ(aliaser_->Take(), (Calls{"Add 127.19.26.2", "Remove 127.19.26.2"}));
  EXPECT_EQ(Hosts(), std::string(kWorkstationHosts) + "127.19.26.2 pinned-by-user\n");
  // Removed once: a stale copy of the record no longer reaches the address.
  EXPECT_TRUE(network_->RemoveHostAndAlias(copy));
  // The aliaser still says that the address exists, so it is the service's own bookkeeping that
  // prevents a second removal.
  EXPECT_EQ(aliaser_->Take(), Calls{});
}

// Two separate rules meet here: the marker decides whether a line goes, and the address decides
// whether an alias goes with it.
TEST_F(HostOwnership, StartupRemovesMarkedLinesButOnlyAliasesOfItsOwnRange) {
  Start(std::string("127.0.0.1 localhost\n") +          //
        "127.0.0.1 evil.example" + kMarked + "\n" +      // outside the range: line only
        "::1 evil6.example" + kMarked + "\n" +           //
        "10.0.0.10 fileserver.corp\n" +                  //
        "10.0.0.10 evil2.example" + kMarked + "\n" +     //
        "127.19.26.1 below.example" + kMarked + "\n" +   // just below the first alias
        "127.019.026.003 odd.example" + kMarked + "\n" + // not the form the allocator writes
        "127.19.26.5 old.example" + kMarked + "\n" +     // a run's own leftover: line and alias
        "127.19.26.5 users-own.example\n" +              // the user's line of that address stays
        "127.255.255.254 last.example" + kMarked + "\n");
  // Seven lines are marked, but only these two hold a plainly written address inside the range.
  // The last one is the upper end of that range.
  EXPECT_EQ(aliaser_->Take(), (Calls{"Remove 127.19.26.5", "Remove 127.255.255.254"}));
  // The three unmarked lines survive in their old order, even those that share an address with a
  // marked line.
  EXPECT_EQ(Hosts(),
            "127.0.0.1 localhost\n"
            "10.0.0.10 fileserver.corp\n"
            "127.19.26.5 users-own.example\n");
}

TEST_F(HostOwnership, AllocationNeverStartsBelowTheRange) {
  Start("", /*first_alias=*/(127u << 24) | 1u);
  const TunnelPtr tunnel = Tunnel("db.internal");
  ASSERT_TRUE(network_->AddHostAndAlias(tunnel));
  EXPECT_EQ(tunnel->LoopbackAlias, "127.19.26.2");
  EXPECT_TRUE(IsInAliasRange("127.19.26.2"));
  EXPECT_TRUE(IsInAliasRange("127.255.255.254"));
  // These cover the neighbours just below and just above the range, and text that is no plain IPv4
  // address. Leading zeros are refused even where the number would fit.
  for (const char* outside : {"127.19.26.1", "127.255.255.255", "127.0.0.1", "127.019.026.002", "::1", "", "x"})
    EXPECT_FALSE(IsInAliasRange(outside)) << outside;
}

TEST_F(HostOwnership, OnlyNamesThatMayBeMappedAreMapped) {
  // The extra line is in mixed case, while the cases below ask for the name in lower case, so the
  // search for an existing line must ignore case.
  Start(std::string(kWorkstationHosts) + "10.20.30.40 Intranet.Example\n");
  const std::string before = Hosts();
  // "intranet.example" and "workstation" are allowed here on purpose, so that the hosts file is
  // what refuses them. "evilcorp.example" shows that a domain matches at a dot only, not as a mere
  // ending of the text.
  const auto corp = Profile({"corp.example", "internal", "intranet.example", "workstation"});
  struct Case {
    std::string name;
    std::string refusal;  // empty: mapped
  } cases[] = {
      {"db.corp.example", ""},
      {"DB.Internal.", ""},
      {"github.com",
       "\"github.com\" is outside this profile's domains (corp.example, internal, intranet.example, workstation); "
       "to allow it: farrowlink profile domains --hash ph --add github.com"},
      {"evilcorp.example",
       "\"evilcorp.example\" is outside this profile's domains (corp.example, internal, intranet.example, "
       "workstation); to allow it: farrowlink profile domains --hash ph --add evilcorp.example"},
      {"localhost.internal", ""},
      {"localhost", "\"localhost\" is a localhost name, which always stays on this computer"},
      {"x.localhost", "\"x.localhost\" is a localhost name, which always stays on this computer"},
      {"10.1.2.3", "\"10.1.2.3\" reads as an IP address, not a host name"},
      {"db.internal.7", "\"db.internal.7\" reads as an IP address, not a host name"},
      {"intranet.example", "\"intranet.example\" is already in the hosts file " + path_ +
                               ", on a line this service did not write"},
      {"intranet.example.", "\"intranet.example.\" is already in the hosts file " + path_ +
                                ", on a line this service did not write"},
      {"workstation",
       "\"workstation\" is already in the hosts file " + path_ + ", on a line this service did not write"},
      {"a b.internal", "invalid host name \"a b.internal\""},
  };
  for (const Case& c : cases) {
    const TunnelPtr tunnel = Tunnel(c.name);
    // Taken anew for each case, because the names accepted earlier have already added lines.
    const std::string hosts_before = Hosts();
    const MapStatus mapped = network_->AddHostAndAlias(corp, tunnel);
    if (c.refusal.empty()) {
      EXPECT_TRUE(mapped) << c.name << ": " << mapped.error().text();
      continue;
    }
    ASSERT_FALSE(mapped) << c.name;
    EXPECT_TRUE(mapped.error().refused()) << c.name;
    EXPECT_EQ(mapped.error().text(), c.refusal);
    EXPECT_EQ(tunnel->LoopbackAlias, "") << c.name;
    EXPECT_EQ(Hosts(), hosts_before) << c.name;
  }
  // The three accepted names get consecutive addresses, so a refused name uses none up.
  EXPECT_EQ(aliaser_->Take(), (Calls{"Add 127.19.26.2", "Add 127.19.26.3", "Add 127.19.26.4"}));
  // Names are written in lower case, so "DB.Internal." becomes "db.internal." with its final dot
  // kept. The address is padded to 17 columns.
  EXPECT_EQ(Hosts(), before + "127.19.26.2      db.corp.example" + kMarked + "\n" + "127.19.26.3      db.internal." +
                         kMarked + "\n" + "127.19.26.4      localhost.internal" + kMarked + "\n");

  // A name on a line of the service's own (another tunnel of the same name) is no obstacle.
  EXPECT_TRUE(network_->AddHostAndAlias(corp, Tunnel("db.corp.example")));
  // A profile without domains maps nothing.
  const MapStatus none = network_->AddHostAndAlias(Profile({}), Tunnel("db.internal"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "\"db.internal\" is outside this profile's domains (none); to allow it: farrowlink profile domains --hash "
            "ph --add db.internal");
}

}  // namespace
}  // namespace farrowlink::client::host
