// What a user on the workstation sees when something around a running tunnel fails: the
// receiver killed, stalled, or at its tunnel limit, the target gone, the workstation's hosts
// file, `ip` or the client service itself failing. Each test says what the local program sees,
// how soon, and that nothing is lost or left behind (descriptors, the receiver's tunnels, the
// hosts file and lo byte for byte). Times the failure bounds name are asserted; all times are
// printed as "[ measured ]" lines and recorded as test properties.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "support/eventually.h"
#include "support/full_disk.h"
#include "support/netns.h"
#include "support/tunnel_stack.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const StackTunnel kDatabase{"db.farrowlink.test", 5432, "tcp", "Database"};
const StackTunnel kResolver{"dns.farrowlink.test", 5353, "udp", "Resolver"};

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

void Report(const std::string& what, std::chrono::milliseconds took) {
  ::testing::Test::RecordProperty(what, std::to_string(took.count()) + " ms");
  std::cout << "[ measured ] " << what << ": " << took.count() << " ms" << std::endl;
}
std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

void Report(const std::string& what, const std::string& value) {
  ::testing::Test::RecordProperty(what, value);
  std::cout << "[ measured ] " << what << ": " << value << std::endl;
}

// A UDP program that sends one datagram to address:port and waits for the answer: the one
// datagram must be carried, not a later retry.
std::string UdpOnce(const std::string& address, unsigned short port, const std::string& payload,
                    std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, payload.data(), payload.size(), 0) == static_cast<ssize_t>(payload.size()) &&
      Readable(fd, Clock::now() + timeout)) {
    char buffer[2048];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) answer.assign(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

class TunnelFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespacesReady()) GTEST_SKIP() << NamespacesUnavailableReason();
  }
  void TearDown() override {
    if (HasFailure() && stack_) std::cerr << "receiver output:\n" << stack_->ReceiverOutput();
    stack_.reset();
  }

  // The stack with the client service running and the user's profile logged in.
  void Start(TunnelStackOptions options) {
    stack_ = std::make_unique<TunnelStack>(std::move(options));
    stack_->StartService();
    profile_ = stack_->AddProfileAndLogIn();
    ASSERT_FALSE(profile_.empty());
  }

  int ServicePid() { return stack_->service().process().pid(); }

  std::unique_ptr<TunnelStack> stack_;
  std::string profile_;
};

// Spare websockets on, as the service keeps them by default: the receiver dies while two are
// held, yet no connection after its restart fails; spares never reach the target; and the ones
// nobody takes are closed within their lifetime, leaving nothing held on either end.
TEST_F(TunnelFaults, SparesHeldWhenTheReceiverDiesCostNoConnectionAndExpireLeavingNothing) {
  stack_ = std::make_unique<TunnelStack>(TunnelStackOptions{.tunnels = {kDatabase}});
  stack_->StartService({{"FARROWLINK_SERVICE_SPARE_WEBSOCKETS", "2"}});
  profile_ = stack_->AddProfileAndLogIn();
  ASSERT_FALSE(profile_.empty());
  const std::string db = stack_->Connect(profile_, kDatabase);
  ASSERT_FALSE(db.empty());
  const int descriptors_before = OpenDescriptors(ServicePid());
  {
    LocalConnection first(db, kDatabase.listen_port);
    ASSERT_EQ(first.Exchange("SELECT 1;"), "SELECT 1;");
  }
  EXPECT_TRUE(Eventually([&] { return stack_->ReceiverConnections() == 2; })) << "two spares held after the first";

  stack_->RestartReceiver();
  const auto restarted = Clock::now();
  for (int i = 2; i <= 4; ++i) {
    LocalConnection next(db, kDatabase.listen_port);
    const std::string query = "SELECT " + std::to_string(i) + ";";
    EXPECT_EQ(next.Exchange(query), query) << "connection " << i << " after the restart";
  }
  Report("receiver restarted under held spares: three exchanges done", Since(restarted));
  EXPECT_EQ(Occurrences(stack_->ReceiverOutput(), "- Connected to Socket"), 3u) << "only the connections reach the target";

  // A spare dial that failed pauses them for their lifetime: then they come after it.
  EXPECT_TRUE(Eventually([&] { return stack_->ReceiverConnections() == 2; }, 30s)) << "two spares held after the last";
  const auto idle = Clock::now();
  EXPECT_TRUE(Eventually([&] { return stack_->ReceiverConnections() == 0; }, 30s)) << stack_->ReceiverConnections();
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(ServicePid()) == descriptors_before; }, 30s))
      << OpenDescriptors(ServicePid()) << " descriptors, " << descriptors_before << " before";
  Report("idle tunnel: its spares closed", Since(idle));
  EXPECT_GE(Occurrences(stack_->ReceiverOutput(), "- spare websocket closed unused"), 2u);
}

TEST_F(TunnelFaults, AReceiverKilledMidTransferClosesTheProgramsConnectionAndTheNextOneGoesToItsRestart) {
  ASSERT_NO_FATAL_FAILURE(Start({.tunnels = {kDatabase, kResolver}}));
  const std::string db = stack_->Connect(profile_, kDatabase);
  const std::string dns = stack_->Connect(profile_, kResolver);
  ASSERT_FALSE(db.empty() || dns.empty());
  ASSERT_EQ(UdpOnce(dns, kResolver.listen_port, "before", 15s), "before");
  const int descriptors_before = OpenDescriptors(ServicePid());

  LocalConnection program(db, kDatabase.listen_port);
  ASSERT_EQ(program.Exchange("SELECT 1;"), "SELECT 1;");
  // Bytes on their way both ways (the target echoes them) when the receiver dies.
  ASSERT_GT(program.WriteSome(1 << 20), 0u);
  stack_->KillReceiver();
  const auto killed = Clock::now();
  const auto ended = program.WaitForEnd(2s);
  ASSERT_TRUE(ended) << "the program's connection was still open 2 s after the receiver died";
  Report("receiver killed: the program's connection ended", Since(killed));
  Report("receiver killed: how the program's connection ended", *ended);
  EXPECT_TRUE(stack_->service().process().Running());

  // The receiver back on its port: nothing on the workstation is touched.
  stack_->RestartReceiver();
  const auto restarted = Clock::now();
  {
    LocalConnection next(db, kDatabase.listen_port);
    EXPECT_EQ(next.Exchange("SELECT 2;"), "SELECT 2;");
    Report("receiver restarted: first TCP exchange done", Since(restarted));
  }
  const auto udp_sent = Clock::now();
  EXPECT_EQ(UdpOnce(dns, kResolver.listen_port, "after the restart", 15s), "after the restart");
  Report("receiver restarted: first datagram answered", Since(udp_sent));

  // Nothing left behind: the service holds what it held before the transfer (the UDP tunnel's
  // new websocket in place of the old), and the receiver holds the UDP tunnel only.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(ServicePid()) == descriptors_before; }))
      << OpenDescriptors(ServicePid()) << " descriptors, " << descriptors_before << " before";
  EXPECT_TRUE(Eventually([&] { return stack_->ReceiverConnections() == 1; })) << stack_->ReceiverConnections();
}

// A rolling restart: the receiver told to stop while a program is busy on a tunnel. It tells the
// tunnel it is going away; the program sees its connection end, and learns why from the log
// when it was cut mid-stream.
TEST_F(TunnelFaults, AReceiverStoppingGracefullyEndsABusyConnectionAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(Start({.tunnels = {kDatabase}}));
  const std::string db = stack_->Connect(profile_, kDatabase);
  ASSERT_FALSE(db.empty());
  LocalConnection idle(db, kDatabase.listen_port);
  LocalConnection busy(db, kDatabase.listen_port);
  ASSERT_EQ(idle.Exchange("idle"), "idle");
  ASSERT_EQ(busy.Exchange("busy"), "busy");

  stack_->receiver().Signal(SIGTERM);
  const auto stopping = Clock::now();
  std::optional<std::string> idle_how, busy_how;
  while (Since(stopping) < 15s && !(idle_how && busy_how)) {
    if (!busy_how) busy.WriteSome(64 * 1024);
    if (!busy_how) busy_how = busy.WaitForEnd(50ms);
    if (!idle_how) idle_how = idle.WaitForEnd(0ms);
  }
  ASSERT_TRUE(idle_how && busy_how) << "a connection outlived the receiver's 10 s drain";
  Report("receiver stopping: idle / busy connection ended", *idle_how + " / " + *busy_how);
  Report("receiver stopping: both ended", Since(stopping));
  EXPECT_EQ(*idle_how, "closed");
  EXPECT_EQ(stack_->receiver().process().WaitForExit(15s), 0) << stack_->ReceiverOutput();
  // A connection cut with bytes still on their way is not a clean end: the log says so.
  if (*busy_how != "closed")
    EXPECT_TRUE(stack_->service().process().WaitForOutput("the receiver is going away (1001)")) << stack_->ServiceOutput();
}

// A program that stops reading for three minutes while its target streams (a paused download,
// a pager): every buffer on the way fills and both relays wait on their back-pressure, so
// neither websocket's reader reads or answers a ping. Both kernels still acknowledge, so the
// pause, longer than the outage limit, cuts nothing, and once the program reads again every
// byte comes, in order.
TEST_F(TunnelFaults, AProgramThatStopsReadingForThreeMinutesGetsEveryByteWhenItReadsAgain) {
  const unsigned short source_port = FreePort();
  TcpStreamOnPort source(source_port);
  const StackTunnel exporter{"export.farrowlink.test", 5433, "tcp", "Export", "ops", source_port};
  ASSERT_NO_FATAL_FAILURE(Start({.tunnels = {exporter}}));
  const std::string alias = stack_->Connect(profile_, exporter);
  ASSERT_FALSE(alias.empty());
  LocalConnection program(alias, exporter.listen_port);
  std::string before = program.Exchange("COPY big_table TO STDOUT;");
  ASSERT_FALSE(before.empty()) << "the download did not start";
  before += program.Read(1 << 20, 15s);
  ASSERT_EQ(StreamMiscount(before, 0), std::nullopt);

  // The fault itself: the program reads nothing for three minutes.
  std::this_thread::sleep_for(180s);
  ASSERT_EQ(stack_->ReceiverConnections(), 1) << "the receiver let the tunnel go while the program paused";

  // Far more than all the buffers on the way hold: the stream has resumed end to end.
  constexpr std::size_t kAfter = std::size_t{64} << 20;
  const auto resumed = Clock::now();
  const std::string after = program.Read(kAfter, 60s);
  Report("program read again after 3 min: 64 MiB read", Since(resumed));
  ASSERT_EQ(after.size(), kAfter) << "the connection ended or stalled after the pause";
  EXPECT_EQ(StreamMiscount(after, before.size()), std::nullopt) << "a byte lost, repeated or out of place";
  EXPECT_EQ(stack_->ServiceOutput().find("unreachable"), std::string::npos) << stack_->ServiceOutput();
  EXPECT_EQ(stack_->ReceiverOutput().find("unreachable"), std::string::npos) << stack_->ReceiverOutput();
}

// The path between the workstation and the receiver goes down for 90 s (a laptop asleep, a
// Wi-Fi drop: packets vanish, no error reaches either end) with an idle and a busy connection
// open, and comes back. Within the outage limit both connections carry on, as through `ssh -L`:
// what the busy program sent meanwhile comes back whole, and both exchange again.
TEST_F(TunnelFaults, ANinetySecondOutageOfThePathToTheReceiverLeavesConnectionsCarryingOn) {
  ASSERT_NO_FATAL_FAILURE(Start({.tunnels = {kDatabase}}));
  const std::string db = stack_->Connect(profile_, kDatabase);
  ASSERT_FALSE(db.empty());
  LocalConnection idle(db, kDatabase.listen_port);
  LocalConnection busy(db, kDatabase.listen_port);
  ASSERT_EQ(idle.Exchange("idle"), "idle");
  ASSERT_EQ(busy.Exchange("busy"), "busy");

  std::size_t sent = 0;
  {
    PathOutage outage(stack_->receiver().port());
    ASSERT_TRUE(outage.active()) << "no outage could be made";
    const auto down = Clock::now();
    // Waits in the buffers on the way (the target echoes it once it arrives).
    sent = busy.WriteSome(256 * 1024);
    while (Since(down) < 90s)
      if (auto how = idle.WaitForEnd(1s)) FAIL() << "the idle connection ended " << Since(down).count() << " ms into the outage: " << *how;
  }
  const auto back = Clock::now();
  // TCP retransmits at growing intervals: the first retransmission after the path is back may
  // take most of a minute.
  const std::string echoed = busy.Read(sent, 90s);
  Report("path back after 90 s: what the busy program sent meanwhile came back", Since(back));
  EXPECT_EQ(echoed, std::string(sent, 'x'));
  EXPECT_EQ(idle.Exchange("after the outage", 60s), "after the outage");
  EXPECT_EQ(busy.Exchange("and on", 60s), "and on");
  Report("path back after 90 s: both connections exchanged again", Since(back));
  EXPECT_EQ(stack_->ReceiverConnections(), 2);
}

// The receiver stopped for 90 s (SIGSTOP): its kernel still acknowledges everything, as for a
// receiver that is only slow, so no connection is cut for it, however long; they carry on once
// it runs again. Meanwhile the service holds one chunk per relay, whatever the program writes.
TEST_F(TunnelFaults, AReceiverStalledForNinetySecondsCutsNoConnectionAndHoldsNoMoreThanAChunk) {
  ASSERT_NO_FATAL_FAILURE(Start({.tunnels = {kDatabase, kResolver}}));
  const std::string db = stack_->Connect(profile_, kDatabase);
  const std::string dns = stack_->Connect(profile_, kResolver);
  ASSERT_FALSE(db.empty() || dns.empty());
  ASSERT_EQ(UdpOnce(dns, kResolver.listen_port, "before", 15s), "before");
  LocalConnection idle(db, kDatabase.listen_port);
  LocalConnection busy(db, kDatabase.listen_port);
  ASSERT_EQ(idle.Exchange("idle"), "idle");
  ASSERT_EQ(busy.Exchange("busy"), "busy");
  const long rss_before = ResidentKiB(ServicePid());

  stack_->receiver().Signal(SIGSTOP);
  const auto stopped = Clock::now();
  std::size_t written_while_stopped = 0;
  long rss_most = rss_before;
  while (Since(stopped) < 90s) {
    written_while_stopped += busy.WriteSome(64 * 1024);  // what the program keeps sending
    if (auto how = idle.WaitForEnd(100ms)) FAIL() << "the idle connection ended " << Since(stopped).count() << " ms in: " << *how;
    rss_most = std::max(rss_most, ResidentKiB(ServicePid()));
  }
  stack_->receiver().Signal(SIGCONT);
  Report("receiver stopped: written by the busy program", std::to_string(written_while_stopped) + " bytes");
  Report("receiver stopped: service RSS before / most", std::to_string(rss_before) + " / " + std::to_string(rss_most) + " KiB");
  // The relays hold one chunk each, whatever the program writes.
  EXPECT_LT(rss_most - rss_before, 8 * 1024) << "KiB of growth while the receiver was stopped";

  const auto resumed = Clock::now();
  const std::string echoed = busy.Read(written_while_stopped, 60s);
  EXPECT_EQ(echoed, std::string(written_while_stopped, 'x'));
  EXPECT_EQ(idle.Exchange("SELECT 3;"), "SELECT 3;");
  Report("receiver resumed: both connections carried on", Since(resumed));
  EXPECT_EQ(UdpOnce(dns, kResolver.listen_port, "after the stall", 15s), "after the stall");
}

// The other end of the same stall: the client service stopped for 90 s. The receiver keeps the
// tunnel, whose client's kernel still acknowledges, and the program's connection works once
// the service runs again.
TEST_F(TunnelFaults, AClientServiceStalledForNinetySecondsKeepsItsTunnelAtTheReceiver) {
  ASSERT_NO_FATAL_FAILURE(Start({.tunnels = {kDatabase}}));
  const std::string db = stack_->Connect(profile_, kDatabase);
  ASSERT_FALSE(db.empty());
  LocalConnection program(db, kDatabase.listen_port);
  ASSERT_EQ(program.Exchange("SELECT 1;"), "SELECT 1;");
  ASSERT_EQ(stack_->ReceiverConnections(), 1);

  stack_->service().Signal(SIGSTOP);
  const auto stopped = Clock::now();
  const bool dropped = Eventually([&] { return stack_->ReceiverConnections() == 0; }, 90s);
  const auto took = Since(stopped);
  stack_->service().Signal(SIGCONT);
  ASSERT_TRUE(stack_->service().process().Running()) << "the service was ended by something else";
  EXPECT_FALSE(dropped) << "the receiver let the tunnel of a stalled service go after " << took.count() << " ms";

  EXPECT_EQ(program.Exchange("SELECT 2;", 30s), "SELECT 2;");
  EXPECT_EQ(stack_->ReceiverConnections(), 1);
}

TEST_F(TunnelFaults, ATargetThatRefusesClosesTheConnectionAtOnceWithTheReasonAndWorksWhenItIsBack) {
  const unsigned short target_port = FreePort();  // nothing listens there yet
  const StackTunnel web{"web.farrowlink.test", 8080, "tcp", "Web", "ops", target_port};
  ASSERT_NO_FATAL_FAILURE(Start({.tunnels = {web}}));
  const std::string alias = stack_->Connect(profile_, web);
  ASSERT_FALSE(alias.empty());

  LocalConnection refused(alias, web.listen_port);
  const auto opened = Clock::now();
  const auto ended = refused.WaitForEnd(1s);
  ASSERT_TRUE(ended) << "the program's connection was still open 1 s after the target refused";
  Report("target refuses: the program's connection ended", Since(opened));
  Report("target refuses: how it ended", *ended);
  // The receiver says why it ended the tunnel, without the target's address; the user reads it
  // in the log and in `status`.
  EXPECT_TRUE(stack_->service().process().WaitForOutput("target unreachable: Connection refused"))
      << stack_->ServiceOutput();
  const Json status = stack_->StatusOf(web);
  EXPECT_NE(status.value("lastError", "").find("1011"), std::string::npos) << status.dump();
  EXPECT_NE(status.value("lastError", "").find("target unreachable: Connection refused"), std::string::npos)
      << status.dump();
  EXPECT_EQ(status.value("lastError", "").find(std::to_string(target_port)), std::string::npos) << status.dump();
  Report("target refuses: the tunnel's last error", status.value("lastError", ""));

  TcpEchoOnPort target(target_port);
  const auto back = Clock::now();
  LocalConnection again(alias, web.listen_port);
  EXPECT_EQ(again.Exchange("GET / HTTP/1.0\r\n\r\n"), "GET / HTTP/1.0\r\n\r\n");
  Report("target back: first exchange done", Since(back));
}

TEST_F(TunnelFaults, AReceiverAtItsTunnelLimitClosesTheNextConnectionAndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(
      Start({.tunnels = {kDatabase}, .receiver_env = {{"FARROWLINK_RECEIVER_MAX_TUNNELS", "2"}}}));
  const std::string db = stack_->Connect(profile_, kDatabase);
  ASSERT_FALSE(db.empty());
  auto first = std::make_unique<LocalConnection>(db, kDatabase.listen_port);
  LocalConnection second(db, kDatabase.listen_port);
  ASSERT_EQ(first->Exchange("first"), "first");
  ASSERT_EQ(second.Exchange("second"), "second");

  LocalConnection third(db, kDatabase.listen_port);
  const auto opened = Clock::now();
  const auto ended = third.WaitForEnd(10s);
  ASSERT_TRUE(ended) << "the connection over the limit was still open after 10 s";
  Report("receiver at its limit: the third connection ended", Since(opened));
  EXPECT_TRUE(stack_->service().process().WaitForOutput("receiver at capacity (503)")) << stack_->ServiceOutput();
  EXPECT_NE(stack_->StatusOf(kDatabase).value("lastError", "").find("receiver at capacity (503)"), std::string::npos)
      << stack_->StatusOf(kDatabase).dump();

  EXPECT_EQ(first->Exchange("first again"), "first again");
  EXPECT_EQ(second.Exchange("second again"), "second again");
  // A place given back is a place taken again.
  first.reset();
  EXPECT_TRUE(Eventually([&] { return stack_->ReceiverConnections() == 1; })) << stack_->ReceiverConnections();
  LocalConnection fourth(db, kDatabase.listen_port);
  EXPECT_EQ(fourth.Exchange("fourth"), "fourth");
}

// The user's own hosts file, in the user's own spacing.
const std::string kUsersHosts =
    "127.0.0.1\tlocalhost\n"
    "::1     localhost ip6-localhost\t ip6-loopback\n"
    "# the workstation's own names\n"
    "10.20.30.40   Intranet.Example\t# file server\n";

// A directory put first on the service's search path, holding what the case wants `ip` to be.
std::string ToolsDir(const TempDir& dir, const std::string& ip_script) {
  const std::string tools = dir.path() + "/tools";
  std::filesystem::create_directories(tools);
  if (ip_script.empty()) {
    std::filesystem::create_symlink("/bin/ip", tools + "/ip");
  } else {
    std::ofstream(tools + "/ip") << ip_script;
    ::chmod((tools + "/ip").c_str(), 0755);
  }
  return tools;
}

// Where a case puts the fault. Everything it makes lives until the case ends.
struct Workstation {
  std::string tools;                  // first on the service's search path
  std::string hosts = "/etc/hosts";   // the file the service edits
  std::unique_ptr<FullDisk> disk;     // holds `hosts` when the case puts it there
};

TEST_F(TunnelFaults, WorkstationFaultsFailTheConnectWithTheReasonAndLeaveHostsAndLoAsTheyWere) {
  struct Case {
    std::string name;
    std::string ip_script;  // the service's `ip`: empty for the real one
    bool hosts_on_small_disk;
    // Makes the fault once the service runs; undo (may be empty) ends it.
    std::function<void(Workstation&)> fault;
    std::function<void(Workstation&)> undo;
    std::string reason;  // what `tunnel connect` says
  };
  const std::vector<Case> cases = {
      {"hosts file on a read-only mount", "", false,
       [](Workstation&) {
         if (::mount(nullptr, "/etc/hosts", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
           ADD_FAILURE() << "remount read-only: " << std::strerror(errno);
       },
       [](Workstation&) { ::mount(nullptr, "/etc/hosts", nullptr, MS_REMOUNT | MS_BIND, nullptr); },
       "hosts file not saved: open /etc/hosts: Read-only file system"},
      // Replaced by a rename, as a hosts file of its own folder is: the new copy finds no room.
      {"hosts file on a full disk", "", true, [](Workstation& w) { w.disk->Fill(); },
       [](Workstation& w) { std::filesystem::remove(w.disk->path() + "/filler"); }, "hosts file not saved"},
      {"ip gone from the search path", "", false, [](Workstation& w) { std::filesystem::remove(w.tools + "/ip"); },
       nullptr, "unable to add loopback alias 127.19.26.2: exec: \"ip\": executable file not found in $PATH"},
      {"ip failing",
       "#!/bin/sh\ncase \" $* \" in *\" add \"*) echo 'RTNETLINK answers: Operation not permitted' >&2; exit 2;; esac\n"
       "exec /bin/ip \"$@\"\n",
       false, nullptr, nullptr,
       "unable to add loopback alias 127.19.26.2: ip: exit status 2: RTNETLINK answers: Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stack_ = std::make_unique<TunnelStack>(TunnelStackOptions{.hosts_before = kUsersHosts, .tunnels = {kDatabase}});
    const std::string lo_before = LoopbackAddresses();
    TempDir dir;
    Workstation workstation;
    workstation.tools = ToolsDir(dir, c.ip_script);
    Env env = {{"PATH", workstation.tools}};
    if (c.hosts_on_small_disk) {
      workstation.disk = std::make_unique<FullDisk>();
      workstation.hosts = workstation.disk->Write("hosts", kUsersHosts);
      env["FARROWLINK_SERVICE_HOSTS_FILE"] = workstation.hosts;
    }
    stack_->StartService(env);
    profile_ = stack_->AddProfileAndLogIn();
    ASSERT_FALSE(profile_.empty());

    if (c.fault) c.fault(workstation);
    const CliRun connect = stack_->Tunnel("connect", profile_, kDatabase);
    EXPECT_EQ(connect.status, 1) << connect.out << connect.err;
    EXPECT_NE(connect.out.find(c.reason), std::string::npos) << connect.out;
    Report(c.name + ": tunnel connect said", connect.out);
    EXPECT_EQ(ReadFile(workstation.hosts), kUsersHosts);
    EXPECT_EQ(LoopbackAddresses(), lo_before);

    // Nothing is stuck: with the fault gone, the same tunnel connects (to a fresh alias: one
    // is never handed out twice in a run) and its disconnect restores the file.
    if (c.undo) {
      c.undo(workstation);
      EXPECT_NE(stack_->Connect(profile_, kDatabase), "");
      EXPECT_EQ(stack_->Tunnel("disconnect", profile_, kDatabase).status, 0);
      EXPECT_EQ(ReadFile(workstation.hosts), kUsersHosts);
      EXPECT_EQ(LoopbackAddresses(), lo_before);
    }
    stack_.reset();
  }
}

TEST_F(TunnelFaults, AServiceKilledWithTunnelsUpLeavesNothingAfterItsNextStart) {
  stack_ = std::make_unique<TunnelStack>(TunnelStackOptions{.hosts_before = kUsersHosts, .tunnels = {kDatabase, kResolver}});
  const std::string lo_before = LoopbackAddresses();
  stack_->StartService();
  profile_ = stack_->AddProfileAndLogIn();
  ASSERT_FALSE(profile_.empty());
  const std::string db = stack_->Connect(profile_, kDatabase);
  ASSERT_FALSE(db.empty());
  ASSERT_FALSE(stack_->Connect(profile_, kResolver).empty());
  LocalConnection program(db, kDatabase.listen_port);
  ASSERT_EQ(program.Exchange("SELECT 1;"), "SELECT 1;");

  stack_->KillService();
  EXPECT_TRUE(program.WaitForEnd(2s)) << "the program's connection outlived the service";
  EXPECT_NE(stack_->hosts().Contents(), kUsersHosts);  // the killed service's lines are still there
  EXPECT_TRUE(Eventually([&] { return stack_->ReceiverConnections() == 0; })) << stack_->ReceiverConnections();

  stack_->StartService();
  EXPECT_EQ(stack_->hosts().Contents(), kUsersHosts);
  EXPECT_EQ(LoopbackAddresses(), lo_before);
  // Logins live in the service's memory only: a connect says the profile has to come back.
  const CliRun connect = stack_->Tunnel("connect", profile_, kDatabase);
  EXPECT_EQ(connect.status, 1) << connect.out << connect.err;
  Report("service killed and started again: tunnel connect said", connect.out);
  EXPECT_EQ(stack_->hosts().Contents(), kUsersHosts);
  EXPECT_EQ(LoopbackAddresses(), lo_before);
}

}  // namespace
}  // namespace farrowlink::testing
