/*
 * Tests HostNetwork, which gives a tunnel a loopback address and a line in the hosts file and
 * later takes both back. Start writes a hosts file and hands over a FakeAliaser, and Startup
 * clears lines left by an earlier run. Tests then add or remove tunnels and compare the aliaser's
 * calls, the file's text and the tunnel's LoopbackAlias, which is read under the registry lock. A
 * fixed second name on a line marks it as HostNetwork's own. An add that fails must leave the file
 * as it was and the tunnel without an alias.
 */
#include "client/host/host.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/capture.h"
#include "support/process.h"

namespace farrowlink::client::host {
namespace {

using profiles::Tunnel;
using profiles::TunnelPtr;
using Calls = std::vector<std::string>;

// Keeps the aliases in a set and every call in order.
class FakeAliaser final : public Aliaser {
 public:
  // The call is recorded before a refusal is considered, so a refused Add still shows in the list.
  bool Add(std::string_view address) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("Add " + std::string(address));
    if (refuse_add_) return false;
    present_.emplace(address);
    return true;
  }
  // Not recorded, so the expected lists hold only the calls that change something.
  bool Exists(std::string_view address) override {
    std::lock_guard lock(mutex_);
    return present_.contains(std::string(address));
  }
  // Returns false for an address that was never added here, but records the call all the same.
  bool Remove(std::string_view address) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("Remove " + std::string(address));
    return present_.erase(std::string(address)) > 0;
  }

  // Empties the list as it returns it, so the next comparison starts from this point.
  Calls TakeCalls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  void RefuseAdd(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_add_ = refuse;
  }

 private:
  // Needed because the concurrent test may reach the fake from several threads.
  std::mutex mutex_;
  Calls calls_;
  std::set<std::string, std::less<>> present_;
  bool refuse_add_ = false;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class HostNetworkTest : public ::testing::Test {
 protected:
  // Startup runs in here, so any Remove calls of its cleanup are already recorded when Start
  // returns.
  void Start(const std::string& hosts, IPv4 first_alias = kFirstAlias) {
    path_ = dir_.Write("hosts", hosts);
    network_ = std::make_unique<HostNetwork>(registry_, path_, first_alias);
    auto aliaser = std::make_unique<FakeAliaser>();
    // The plain pointer is taken before ownership moves to the network. It is valid only as long
    // as the network keeps the aliaser.
    aliaser_ = aliaser.get();
    network_->Startup(std::move(aliaser));
  }

  TunnelPtr MakeTunnel(std::string host_name) {
    auto tunnel = std::make_shared<Tunnel>();
    tunnel->Hostname = std::move(host_name);
    tunnel->ListenPort = 5432;
    return tunnel;
  }
  std::string AliasOf(const TunnelPtr& tunnel) {
    // Held until the text has been copied out, since the network may change the field on another
    // thread.
    auto lock = registry_.Lock();
    return tunnel->LoopbackAlias;
  }
  // A failed add is reported but doesn't stop the test; the caller then gets whatever alias the
  // tunnel has.
  std::string Connect(const TunnelPtr& tunnel) {
    const Status added = network_->AddHostAndAlias(tunnel);
    EXPECT_TRUE(added) << added.error().text();
    return AliasOf(tunnel);
  }
  std::string Hosts() const { return ReadAll(path_); }

  testing::TempDir dir_;
  std::string path_;
  // Declared before network_, which is built with it, so the registry is destroyed after the
  // network.
  profiles::Registry registry_;
  std::unique_ptr<HostNetwork> network_;
  FakeAliaser* aliaser_ = nullptr;
};

TEST_F(HostNetworkTest, TunnelsGetConsecutiveAliasesAndALineEach) {
  Start("127.0.0.1 localhost\n");
  testing::CaptureFd out(STDOUT_FILENO);
  EXPECT_EQ(Connect(MakeTunnel("a.example")), "127.19.26.2");
  // The file gets the name in lower case, while the printed message keeps the tunnel's own
  // spelling.
  EXPECT_EQ(Connect(MakeTunnel("B.Example")), "127.19.26.3");
  EXPECT_EQ(aliaser_->TakeCalls(), (Calls{"Add 127.19.26.2", "Add 127.19.26.3"}));
  EXPECT_EQ(Hosts(),
            "127.0.0.1 localhost\n"
            "127.19.26.2      a.example rovazovoridorevarur.irovo\n"
            "127.19.26.3      b.example rovazovoridorevarur.irovo\n");
  EXPECT_EQ(out.Take(),
            "Host was added to /etc/hosts or it already exists. Host=a.example, LoopbackAlias=127.19.26.2\n"
            "Host was added to /etc/hosts or it already exists. Host=B.Example, LoopbackAlias=127.19.26.3\n");
}

TEST_F(HostNetworkTest, SkipsAddressesTheFileUsesAndNeverHandsOneOutTwice) {
  // This line has no marker, so Startup leaves it, and its address counts as taken: the first
  // alias is .3 instead of .2.
  Start("127.19.26.2 someone-else\n");
  const TunnelPtr a = MakeTunnel("a.example");
  const TunnelPtr b = MakeTunnel("b.example");
  EXPECT_EQ(Connect(a), "127.19.26.3");
  EXPECT_EQ(Connect(b), "127.19.26.4");

  testing::CaptureFd out(STDOUT_FILENO);
  EXPECT_TRUE(network_->RemoveHostAndAlias(a));
  EXPECT_EQ(AliasOf(a), "");
  EXPECT_EQ(out.Take(),
            "Host was removed from /etc/hosts or it already doesn't exist. Host=a.example, "
            "LoopbackAlias=127.19.26.3\n");
  EXPECT_EQ(Hosts(),
            "127.19.26.2 someone-else\n"
            "127.19.26.4      b.example rovazovoridorevarur.irovo\n");

  // .3 is free again by now but isn't reused; allocation only moves forward, past .4, to .5.
  EXPECT_EQ(Connect(a), "127.19.26.5");
  EXPECT_EQ(aliaser_->TakeCalls(),
            (Calls{"Add 127.19.26.3", "Add 127.19.26.4", "Remove 127.19.26.3", "Add 127.19.26.5"}));
}

TEST_F(HostNetworkTest, AllocationStaysInsideTheLoopbackNetwork) {
  Start("127.255.255.253 used\n", /*first_alias=*/kLastAlias - 1);
  EXPECT_EQ(Connect(MakeTunnel("last.example")), "127.255.255.254");

  const TunnelPtr beyond = MakeTunnel("beyond.example");
  testing::CaptureFd out(STDOUT_FILENO);
  const Status added = network_->AddHostAndAlias(beyond);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "no loopback alias address left: allocation passed 127.255.255.254");
  EXPECT_EQ(AliasOf(beyond), "");
  // Only the first tunnel reached the aliaser; the failed allocation stopped before adding
  // anything.
  EXPECT_EQ(aliaser_->TakeCalls(), Calls{"Add 127.255.255.254"});
  EXPECT_EQ(Hosts().find("128.0.0.0"), std::string::npos);
}

TEST_F(HostNetworkTest, HostNamesThatCouldEditTheFileAreRefusedBeforeAnythingIsTouched) {
  Start("# receiver names go below\n127.0.0.1 localhost\n");
  const std::string before = Hosts();
  struct Case {
    std::string name;
    std::string error;  // empty: accepted, and written in lower case
  };
  const Case cases[] = {
      {"a b", "invalid host name \"a b\""},
      {"evil.example\n10.6.6.6 bank.example", "invalid host name \"evil.example\\n10.6.6.6 bank.example\""},
      {"evil.example#", "invalid host name \"evil.example#\""},
      {"tab\there", "invalid host name \"tab\\there\""},
      {"under_score", "invalid host name \"under_score\""},
      {"", "invalid host name \"\""},
      {std::string(254, 'a'), "invalid host name \"" + std::string(254, 'a') + "\""},
      {std::string(253, 'a'), ""},
      {"Db-1.Internal", ""},
  };
  // The accepted rows print a success message, which this test doesn't compare.
  testing::CaptureFd out(STDOUT_FILENO);
  for (const Case& c : cases) {
    const TunnelPtr tunnel = MakeTunnel(c.name);
    const std::string hosts_before = Hosts();
    const Status added = network_->AddHostAndAlias(tunnel);
    if (c.error.empty()) {
      EXPECT_TRUE(added) << c.name;
      std::string written = c.name;
      // Takes unsigned char because tolower is undefined for negative values other than EOF.
      std::ranges::transform(written, written.begin(), [](unsigned char ch) { return std::tolower(ch); });
      // The space in front and the marker behind make sure that the whole name was written, not
      // just its end. By length, 253 characters are accepted and 254 refused.
      EXPECT_NE(Hosts().find(" " + written + " rovazovoridorevarur.irovo\n"), std::string::npos) << c.name;
      continue;
    }
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error().text(), c.error);
    EXPECT_EQ(AliasOf(tunnel), "");
    EXPECT_EQ(Hosts(), hosts_before) << c.name;
  }
  // The two accepted names got .2 and .3, so the refused ones before them used up no address.
  EXPECT_EQ(aliaser_->TakeCalls(), (Calls{"Add 127.19.26.2", "Add 127.19.26.3"}));
  // The original text is still the beginning of the file; accepted names were only added after it.
  EXPECT_EQ(Hosts().substr(0, before.size()), before);
}

// Takes away this thread's right to write the hosts file and its folder while it lives; as
// root by giving up the file-system user id, which drops the override capabilities with it.
class WritesDenied {
 public:
  // Root is not held back by permission bits, hence the extra step for it. 0555 and 0444 still
  // allow reading, so the hosts file loads and the save is what fails.
  WritesDenied(std::string folder, std::string file) : folder_(std::move(folder)), file_(std::move(file)) {
    ::chmod(folder_.c_str(), 0555);
    ::chmod(file_.c_str(), 0444);
    // Applies to the calling thread only, so the code being tested must run on the thread that
    // created this object.
    if (::geteuid() == 0) ::setfsuid(65534);
  }
  ~WritesDenied() {
    // Must come before the chmod calls, which need the rights of the files' owner. setfsuid leaves
    // the effective user id alone, so this check answers as it did in the constructor.
    if (::geteuid() == 0) ::setfsuid(0);
    ::chmod(folder_.c_str(), 0700);
    ::chmod(file_.c_str(), 0644);
  }

 private:
  std::string folder_, file_;
};

TEST_F(HostNetworkTest, AnUnwritableHostsFileFailsTheAllocationAndTakesTheAliasBack) {
  Start("127.0.0.1 localhost\n");
  const std::string before = Hosts();
  const TunnelPtr tunnel = MakeTunnel("db.internal");
  {
    testing::CaptureFd out(STDOUT_FILENO);
    testing::CaptureFd err(STDERR_FILENO);
    // Ends with this block, so the folder is writable again for the checks and the second
    // allocation below.
    WritesDenied denied(dir_.path(), path_);
    const Status added = network_->AddHostAndAlias(tunnel);
    ASSERT_FALSE(added);
    // Searching backwards from position 0 tests for a prefix. The rest of the message depends on
    // which system call failed.
    EXPECT_EQ(added.error().text().rfind("hosts file not saved: ", 0), 0u) << added.error().text();
    const std::string said = out.Take();
    EXPECT_NE(said.find("loopback alias 127.19.26.2 for db.internal removed again: hosts file not saved"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("Host was added"), std::string::npos) << said;
  }
  // The alias is added before the file is saved, so a failed save has to undo it.
  EXPECT_EQ(aliaser_->TakeCalls(), (Calls{"Add 127.19.26.2", "Remove 127.19.26.2"}));
  EXPECT_EQ(AliasOf(tunnel), "");
  EXPECT_EQ(Hosts(), before);

  // Writable again: the next allocation works, on a fresh address.
  EXPECT_EQ(Connect(tunnel), "127.19.26.3");
}

TEST_F(HostNetworkTest, StartupRemovesMarkedLinesWithTheirAliases) {
  Start(
      "# keep me\n"
      "127.19.26.2 old.example rovazovoridorevarur.irovo\n"
      "10.0.0.1\tKeep.Example\n"
      "127.19.26.7 other.example ROVAZOVORIDOREVARUR.IROVO\n"
      "127.19.26.8 rovazovoridorevarur.irovo.example\n");
  // The fake never held these addresses, so both Remove calls return false, and the lines are
  // dropped even so. The marker matches in any case but only as a whole name, which is why the .8
  // line stays.
  EXPECT_EQ(aliaser_->TakeCalls(), (Calls{"Remove 127.19.26.2", "Remove 127.19.26.7"}));
  EXPECT_EQ(Hosts(),
            "# keep me\n"
            "10.0.0.1\tKeep.Example\n"
            "127.19.26.8 rovazovoridorevarur.irovo.example\n");
  // Cleanup ran before the first allocation, so .2 is no longer in the file and can be given out.
  EXPECT_EQ(Connect(MakeTunnel("a.example")), "127.19.26.2");
}

TEST_F(HostNetworkTest, RemovingAListWorksOnCopiesAndSkipsTunnelsWithoutAlias) {
  Start("");
  const TunnelPtr connected = MakeTunnel("a.example");
  const TunnelPtr never = MakeTunnel("b.example");
  Connect(connected);
  // Drops the Add recorded by Connect, so only the removal is compared below.
  aliaser_->TakeCalls();

  testing::CaptureFd out(STDOUT_FILENO);
  EXPECT_TRUE(network_->RemoveHostsAndAliases({connected, never}));
  EXPECT_EQ(out.Take(),
            "Host was removed from /etc/hosts or it already doesn't exist. Host=a.example, LoopbackAlias=127.19.26.2\n"
            "Host was removed from /etc/hosts or it already doesn't exist. Host=b.example, LoopbackAlias=\n");
  // The tunnel without an alias gets its message but no aliaser call.
  EXPECT_EQ(aliaser_->TakeCalls(), Calls{"Remove 127.19.26.2"});
  EXPECT_EQ(AliasOf(connected), "127.19.26.2");  // the registry's record keeps its text
  EXPECT_EQ(Hosts(), "");
}

TEST_F(HostNetworkTest, AMissingHostsFileChangesNothing) {
  Start("");
  const TunnelPtr tunnel = MakeTunnel("a.example");
  // Gives the tunnel an alias while the file still exists, so there is something that the failed
  // removals must keep.
  Connect(tunnel);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  aliaser_->TakeCalls();

  testing::CaptureFd out(STDOUT_FILENO);
  EXPECT_FALSE(network_->RemoveHostAndAlias(tunnel));
  EXPECT_FALSE(network_->RemoveHostsAndAliases({tunnel, tunnel}));
  const Status added = network_->AddHostAndAlias(MakeTunnel("b.example"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "hosts file not loaded: open " + path_ + ": No such file or directory");
  EXPECT_NE(out.Take().find("Unable to load hosts file " + path_), std::string::npos);
  // The file is loaded before the aliaser is used, so neither the removals nor the add reached it.
  EXPECT_EQ(aliaser_->TakeCalls(), Calls{});
  EXPECT_EQ(AliasOf(tunnel), "127.19.26.2");
}

TEST_F(HostNetworkTest, ConcurrentAllocationsGetDistinctAddressesAndLoseNoLine) {
  Start("127.0.0.1 localhost\n");
  // Eight tunnels get .2 to .9, all 11 characters long, which fits the six spaces in the search
  // text below. A ninth would get .10 and only five spaces.
  constexpr int kTunnels = 8;
  std::vector<TunnelPtr> tunnels;
  for (int i = 0; i < kTunnels; ++i) tunnels.push_back(MakeTunnel("t" + std::to_string(i) + ".example"));
  {
    // Redirects output for the whole process, so it is set up before the threads start and ends
    // after they are joined.
    testing::CaptureFd out(STDOUT_FILENO);
    std::vector<std::thread> threads;
    for (const TunnelPtr& tunnel : tunnels)
      threads.emplace_back([&, tunnel] { EXPECT_TRUE(network_->AddHostAndAlias(tunnel)); });
    // Everything below reads results, so all threads must have finished first.
    for (std::thread& thread : threads) thread.join();
  }
  std::set<std::string> aliases;
  for (const TunnelPtr& tunnel : tunnels) {
    const std::string alias = AliasOf(tunnel);
    aliases.insert(alias);
    // Had two threads loaded the same file text and saved one after the other, the first one's
    // line would be missing here.
    EXPECT_NE(Hosts().find(alias + "      " + tunnel->Hostname + " rovazovoridorevarur.irovo\n"), std::string::npos)
        << alias;
  }
  // A set keeps one copy of equal texts, so the sizes match only if no address was given out
  // twice.
  EXPECT_EQ(aliases.size(), static_cast<std::size_t>(kTunnels));
}

}  // namespace
}  // namespace farrowlink::client::host
