// Host networking against the real `ip` tool, the real /etc/hosts (a private file bind-mounted
// over it) and the C library's resolver, inside this process's private namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "client/host/alias.h"
#include "client/host/host.h"
#include "client/host/hosts_file.h"
#include "client/profiles/registry.h"
#include "lib/process/child.h"
#include "support/capture.h"
#include "support/full_disk.h"
#include "support/netns.h"
#include "support/process.h"

namespace farrowlink::client::host {
namespace {

using testing::BindMountedFile;
using testing::FullDisk;
using testing::ReadFile;

class HostNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::NamespacesReady()) GTEST_SKIP() << testing::NamespacesUnavailableReason();
  }

  static std::string LoopbackAddresses() {
    const auto listed = process::Run("ip", {"-brief", "addr", "show", "lo"});
    EXPECT_TRUE(listed.status) << listed.err;
    return listed.out;
  }
  static void AddAlias(const std::string& address) {
    const auto added = process::Run("ip", {"addr", "add", address + "/32", "dev", "lo"});
    ASSERT_TRUE(added.status) << added.err;
  }
  static profiles::TunnelPtr MakeTunnel(std::string host_name) {
    auto tunnel = std::make_shared<profiles::Tunnel>();
    tunnel->Hostname = std::move(host_name);
    tunnel->ListenPort = 5432;
    return tunnel;
  }
};

TEST_F(HostNetns, StartupRemovesMarkedLinesAndTheAliasesAnEarlierRunLeft) {
  // The user's own lines come back byte for byte, tabs and carriage returns included.
  BindMountedFile hosts(
      "127.0.0.1\tlocalhost\r\n"
      "127.19.26.2 a.example rovazovoridorevarur.irovo\n"
      "# between\n"
      "127.19.26.3 b.example rovazovoridorevarur.irovo\n");
  AddAlias("127.19.26.2");
  AddAlias("127.19.26.3");
  ASSERT_NE(LoopbackAddresses().find("127.19.26.3/32"), std::string::npos);

  profiles::Registry registry;
  HostNetwork network(registry, "/etc/hosts");
  {
    testing::CaptureFd quiet(STDERR_FILENO);
    std::unique_ptr<Aliaser> aliaser = New();
    ASSERT_NE(dynamic_cast<ipAliaser*>(aliaser.get()), nullptr);
    network.Startup(std::move(aliaser));
  }
  const std::string left = LoopbackAddresses();
  EXPECT_EQ(left.find("127.19.26.2/32"), std::string::npos) << left;
  EXPECT_EQ(left.find("127.19.26.3/32"), std::string::npos) << left;
  EXPECT_EQ(hosts.Contents(), "127.0.0.1\tlocalhost\r\n# between\n");

  // Allocation starts over at the first address.
  const auto tunnel = MakeTunnel("a.example");
  testing::CaptureFd quiet_out(STDOUT_FILENO), quiet_err(STDERR_FILENO);
  ASSERT_TRUE(network.AddHostAndAlias(tunnel));
  EXPECT_EQ(tunnel->LoopbackAlias, "127.19.26.2");
  EXPECT_TRUE(network.RemoveHostAndAlias(tunnel));
}

TEST_F(HostNetns, IpAliaserAddsAndRemovesAliasesOnLo) {
  ipAliaser aliaser;
  testing::CaptureFd err(STDERR_FILENO);
  ASSERT_TRUE(aliaser.Add("127.19.26.5"));
  EXPECT_NE(LoopbackAddresses().find("127.19.26.5/32"), std::string::npos);
  EXPECT_TRUE(aliaser.Exists("127.19.26.5"));
  EXPECT_FALSE(aliaser.Add("127.19.26.5"));  // the tool refuses an address that is there

  EXPECT_TRUE(aliaser.Remove("127.19.26.5"));
  EXPECT_EQ(LoopbackAddresses().find("127.19.26.5"), std::string::npos);
  EXPECT_FALSE(aliaser.Exists("127.19.26.5"));
  EXPECT_FALSE(aliaser.Remove("127.19.26.5"));

  const std::string records = err.Take();
  EXPECT_NE(records.find(" INFO Successfully added loopback alias. aliasIp=127.19.26.5\n"), std::string::npos);
  EXPECT_NE(records.find(" ERROR unable to add loopback alias. aliasIp=127.19.26.5 err=\"exit status 2\""),
            std::string::npos)
      << records;
  EXPECT_NE(records.find(" ERROR Unable to remove loopback alias because it doesn't exist. aliasIp=127.19.26.5\n"),
            std::string::npos);
}

TEST_F(HostNetns, SavingABindMountedHostsFileRewritesItInPlace) {
  const std::string long_line = "10.9.9.9 " + std::string(200, 'x') + "\n";
  BindMountedFile hosts("# first\n127.0.0.1 localhost\n" + long_line);

  testing::CaptureFd err(STDERR_FILENO);
  auto file = HostsFile::Load("/etc/hosts");
  ASSERT_TRUE(file);
  file->AddHostName("127.19.26.2", "db.internal");
  ASSERT_TRUE(file->Save("/etc/hosts"));
  EXPECT_EQ(hosts.Contents(), "# first\n127.0.0.1 localhost\n10.9.9.9 " + std::string(200, 'x') +
                                  "\n127.19.26.2      db.internal\n");

  // Shorter than before: no tail of the old text is left behind.
  file->RemoveAddress("10.9.9.9");
  ASSERT_TRUE(file->Save("/etc/hosts"));
  EXPECT_EQ(hosts.Contents(), "# first\n127.0.0.1 localhost\n127.19.26.2      db.internal\n");
  EXPECT_EQ(ReadFile(hosts.backing()), hosts.Contents());

  EXPECT_NE(err.Take().find(" WARN hosts file cannot be replaced by a rename; rewriting it in place path=/etc/hosts "
                            "err=\"rename over /etc/hosts: Device or resource busy\"\n"),
            std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator("/etc"))
    EXPECT_EQ(entry.path().filename().string().find(".hosts.farrowlink-"), std::string::npos) << entry.path();
}

// Nothing of the folder may change beside the hosts file where the service is confined to the
// file itself (a read-only folder, the file bind-mounted writable: ReadWritePaths=/etc/hosts),
// or where the service may not hand a new file to the old one's owner. The file is rewritten in
// place, keeps its owner, and no temporary file is left.
TEST_F(HostNetns, ASaveThatCannotReplaceTheFileRewritesItInPlace) {
  constexpr uid_t kNobody = 65534;
  const std::string before = "127.0.0.1 localhost\n";
  testing::TempDir dir;
  const std::string path = dir.Write("hosts", before);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

  struct Case {
    const char* name;
    bool read_only_folder;  // else the save runs with the file rights of an ordinary user
    const char* host_name;
  } cases[] = {{"a read-only folder, the file writable", true, "ro.internal"},
               {"an owner the process cannot give a file to", false, "owner.internal"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostsFile file = HostsFile::Parse(ReadFile(path));
    file.AddHostName("127.19.26.2", c.host_name);
    testing::CaptureFd quiet(STDERR_FILENO);
    Status saved;
    if (c.read_only_folder) {
      // The folder read-only, the file mounted over itself writable, as systemd lays it out.
      ASSERT_EQ(::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      ASSERT_EQ(::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
          << std::strerror(errno);
      ASSERT_EQ(::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      ASSERT_EQ(::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0) << std::strerror(errno);
      saved = file.Save(path);
      ::umount2(path.c_str(), MNT_DETACH);
      ::umount2(dir.path().c_str(), MNT_DETACH);
    } else {
      // This thread only: its file accesses are nobody's, without the capabilities of root.
      ::setfsuid(kNobody);
      saved = file.Save(path);
      ::setfsuid(0);
      ASSERT_EQ(::setfsuid(0), 0) << "this thread's file rights are still nobody's";
    }
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(ReadFile(path), file.Serialize());
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}), 1)
        << "a temporary file was left";
  }
}

TEST_F(HostNetns, AFullDiskFailsTheSaveAndLeavesTheFileWhole) {
  const std::string before = "127.0.0.1        localhost\n";
  HostsFile bigger = HostsFile::Parse(before);
  for (int i = 0; i < 400; ++i) bigger.AddHostName("10.0.0.1", "name-" + std::to_string(i) + ".example");

  FullDisk disk;
  const std::string path = disk.Write("hosts", before);
  disk.Fill();
  testing::CaptureFd quiet(STDERR_FILENO);

  // Replaced by a rename: the temporary file cannot be written.
  const Status renamed = bigger.Save(path);
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().text().find("No space left on device"), std::string::npos) << renamed.error().text();
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(disk.Files(), 2u);  // hosts and the filler: no temporary file left

  // Rewritten in place (bind-mounted over a file elsewhere): the space cannot be secured.
  testing::TempDir elsewhere;
  const std::string target = elsewhere.Write("hosts", "");
  ASSERT_EQ(::mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  const Status in_place = bigger.Save(target);
  ::umount2(target.c_str(), MNT_DETACH);
  ASSERT_FALSE(in_place);
  EXPECT_NE(in_place.error().text().find("No space left on device"), std::string::npos) << in_place.error().text();
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(HostNetns, AConnectedTunnelsHostNameResolvesToItsAlias) {
  BindMountedFile hosts("127.0.0.1 localhost\n");
  profiles::Registry registry;
  HostNetwork network(registry, "/etc/hosts");
  testing::CaptureFd out(STDOUT_FILENO), err(STDERR_FILENO);
  network.Startup(New());

  const auto tunnel = MakeTunnel("db.tunnel.example");
  ASSERT_TRUE(network.AddHostAndAlias(tunnel));
  EXPECT_EQ(tunnel->LoopbackAlias, "127.19.26.2");
  EXPECT_NE(LoopbackAddresses().find("127.19.26.2/32"), std::string::npos);
  const auto resolved = process::Run("getent", {"hosts", "db.tunnel.example"});
  ASSERT_TRUE(resolved.status) << resolved.status.error().text();
  EXPECT_EQ(resolved.out.substr(0, resolved.out.find(' ')), "127.19.26.2") << resolved.out;

  ASSERT_TRUE(network.RemoveHostAndAlias(tunnel));
  EXPECT_EQ(LoopbackAddresses().find("127.19.26.2"), std::string::npos);
  EXPECT_EQ(hosts.Contents(), "127.0.0.1 localhost\n");
  EXPECT_EQ(process::Run("getent", {"hosts", "db.tunnel.example"}).status.error().text(), "exit status 2");
  EXPECT_NE(out.Take().find("Host=db.tunnel.example, LoopbackAlias=127.19.26.2\n"), std::string::npos);
}

}  // namespace
}  // namespace farrowlink::client::host
