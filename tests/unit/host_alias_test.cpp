/*
 * Runs the ip, ifconfig and netsh aliasers against fake shell scripts and compares command lines,
 * results and log records. FakeTools makes its folder the whole search path, so a run started by
 * an aliaser lands in a script that notes the call and replies from files written by Answer. Make
 * and Call turn the tool and operation named in a table row into an object and a method call. The
 * fake tools must exist before the aliaser is used and stay alive until their calls are read. Two
 * hooks, existsFn and Command, are also tested in place of the scripts.
 */
#include "client/host/alias.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "support/capture.h"
#include "support/process.h"

namespace farrowlink::client::host {
namespace {

// Fake ip / ifconfig / netsh tools in a folder that becomes the whole search path. Each one
// records its arguments (one line per call: "ip [addr] [add] [...]") and answers with the
// canned output and exit status of the action it was asked for: list, add or del.
constexpr std::string_view kFakeTool = R"(#!/bin/sh
PATH=/usr/bin:/bin
dir=${0%/*}
line=${0##*/}
for a in "$@"; do line="$line [$a]"; done
printf '%s\n' "$line" >> "$dir/calls"
case "$*" in
  *show*) action=list ;;
  *del*) action=del ;;
  *add*|*alias*) action=add ;;
  *) action=list ;;
esac
[ -f "$dir/$action.out" ] && cat "$dir/$action.out"
status=0
[ -f "$dir/$action.status" ] && read status < "$dir/$action.status"
[ "$status" = 0 ] || echo "fake $action refused" >&2
exit "$status"
)";

// The search path belongs to the whole process, so the change reaches every thread while an object
// of this class lives.
class FakeTools {
 public:
  // The old path is copied into a string before setenv runs, because the pointer from getenv may
  // not stay valid after it.
  explicit FakeTools(const std::vector<std::string>& tools) : saved_path_(std::getenv("PATH")) {
    // Each tool gets the same script, which takes its name from $0 and so starts its records with
    // "ip", "ifconfig" or "netsh". Mode 0755 is needed for it to be run as a program.
    for (const std::string& tool : tools) ::chmod(dir_.Write(tool, std::string(kFakeTool)).c_str(), 0755);
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  ~FakeTools() { ::setenv("PATH", saved_path_.c_str(), 1); }

  // Leaves two files for the script to find. An action that was never given an answer prints
  // nothing and exits with 0.
  void Answer(const std::string& action, const std::string& out, int status = 0) {
    dir_.Write(action + ".out", out);
    dir_.Write(action + ".status", std::to_string(status) + "\n");
  }
  // Gives one entry per run, in the order the runs happened. If no tool ran there is no calls
  // file, the stream doesn't open and the list is empty, which tests use to show that nothing was
  // started.
  std::vector<std::string> Calls() const {
    std::ifstream in(dir_.path() + "/calls");
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

 private:
  std::string saved_path_;
  testing::TempDir dir_;
};

// Any name other than ip and ifconfig gives the netsh aliaser, so a mistyped tool in a table isn't
// reported here.
std::unique_ptr<Aliaser> Make(std::string_view tool) {
  if (tool == "ip") return std::make_unique<ipAliaser>();
  if (tool == "ifconfig") return std::make_unique<ifConfigAliaser>();
  return std::make_unique<netShAliaser>();
}

// As in Make, the last case is the fallback: an op that is neither Add nor Remove asks Exists.
bool Call(Aliaser& aliaser, std::string_view op, std::string_view address) {
  if (op == "Add") return aliaser.Add(address);
  if (op == "Remove") return aliaser.Remove(address);
  return aliaser.Exists(address);
}

constexpr std::string_view kAddress = "127.19.26.2";

TEST(HostAliasCommands, RunTheToolWithExactlyItsArguments) {
  const std::string ip_list = "ip [addr] [show] [dev] [lo]";
  // The quote marks are part of the argument itself, so they show up inside the brackets that the
  // script puts around it.
  const std::string netsh_list = "netsh [interface] [ipv4] [show] [address] [\"Loopback\"]";
  struct Case {
    std::string tool, op, listing;
    // Exit status of the add action only; list and del succeed in this test. The netsh Add row has
    // status 2 and still expects true: the listing already shows the address, so add isn't run.
    int add_status;
    bool result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"ip", "Add", "", 0, true, {"ip [addr] [add] [127.19.26.2/32] [dev] [lo]"}},
      // No presence test first: an address that is there already is the tool's to refuse.
      {"ip", "Add", "inet 127.19.26.2/32", 2, false, {"ip [addr] [add] [127.19.26.2/32] [dev] [lo]"}},
      {"ip", "Exists", "inet 127.19.26.2/32", 0, true, {ip_list}},
      {"ip", "Remove", "inet 127.19.26.2/32", 0, true, {ip_list, "ip [addr] [del] [127.19.26.2/32] [dev] [lo]"}},
      {"ifconfig", "Add", "", 0, true, {"ifconfig [lo0] [alias] [127.19.26.2]"}},
      {"ifconfig", "Exists", "", 0, false, {"ifconfig [lo0]"}},
      {"ifconfig", "Remove", "inet 127.19.26.2", 0, true, {"ifconfig [lo0]", "ifconfig [lo0] [delete] [127.19.26.2]"}},
      {"netsh",
       "Add",
       "",
       0,
       true,
       {netsh_list, "netsh [interface] [ipv4] [add] [address] [\"Loopback\"] [127.19.26.2] [255.255.255.255]"}},
      {"netsh", "Add", "IP Address: 127.19.26.2", 2, true, {netsh_list}},
      {"netsh",
       "Remove",
       "IP Address: 127.19.26.2",
       0,
       true,
       {netsh_list, "netsh [interface] [ipv4] [delete] [address] [\"Loopback\"] [127.19.26.2]"}},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so the calls compared below are those of this row alone.
    FakeTools tools({c.tool});
    tools.Answer("list", c.listing);
    tools.Answer("add", "", c.add_status);
    // The aliaser logs to stderr. The text is not compared here; the next test does that.
    testing::CaptureFd quiet(STDERR_FILENO);
    EXPECT_EQ(Call(*Make(c.tool), c.op, kAddress), c.result) << c.tool << " " << c.op;
    EXPECT_EQ(tools.Calls(), c.calls) << c.tool << " " << c.op;
  }
}

// Field order is part of what is checked: a failed ip Add logs err before out, a failed ip Remove
// logs out before err. A failing script also writes a line to stderr, and the expected out= values
// hold none of it.
TEST(HostAliasCommands, WriteTheirRecordsWithTheAddressFirst) {
  struct Case {
    std::string tool, op, address;
    // An action left out succeeds with no output. An empty map therefore means an empty listing,
    // which makes Remove report that the address doesn't exist.
    std::map<std::string, std::pair<std::string, int>> answers;  // action -> (output, status)
    bool result;
    std::string record;
  };
  const Case cases[] = {
      {"ip", "Add", "127.19.26.2", {}, true, " INFO Successfully added loopback alias. aliasIp=127.19.26.2\n"},
      {"ip",
       "Add",
       "127.19.26.2",
       {{"add", {" half done \n", 2}}},
       false,
       " ERROR unable to add loopback alias. aliasIp=127.19.26.2 err=\"exit status 2\" out=\"half done\"\n"},
      // A failed listing still answers from its output, trimmed.
      {"ip",
       "Exists",
       "127.19.26.2",
       {{"list", {"  inet 127.19.26.2/32\n", 1}}},
       true,
       " ERROR unable to check loopback aliases. aliasIp=127.19.26.2 err=\"exit status 1\" out=\"inet "
       "127.19.26.2/32\"\n"},
      // The presence test is a substring test: .2 "exists" beside .20, so the delete runs and
      // fails. Its output is logged untrimmed, before the error.
      {"ip",
       "Remove",
       "127.19.26.2",
       {{"list", {"inet 127.19.26.20/32\n", 0}}, {"del", {"RTNETLINK answers: Cannot assign requested address\n", 2}}},
       false,
       " ERROR Unable to remove loopback alias. aliasIp=127.19.26.2 out=\"RTNETLINK answers: Cannot assign "
       "requested address\\n\" err=\"exit status 2\"\n"},
      {"ip",
       "Remove",
       "127.19.26.9",
       {},
       false,
       " ERROR Unable to remove loopback alias because it doesn't exist. aliasIp=127.19.26.9\n"},
      {"ifconfig",
       "Remove",
       "127.19.26.2",
       {{"list", {"inet 127.19.26.2", 0}}, {"del", {"no\n", 1}}},
       false,
       " ERROR Unable remove loopback alias. aliasIp=127.19.26.2 out=\"no\\n\" err=\"exit status 1\"\n"},
      {"ifconfig",
       "Remove",
       "127.19.26.2",
       {},
       false,
       " ERROR Unable remove loopback alias because it doesn't exist. aliasIp=127.19.26.2\n"},
      // netsh believes nothing from a failed listing.
      {"netsh",
       "Exists",
       "127.19.26.2",
       {{"list", {"127.19.26.2\n", 1}}},
       false,
       " ERROR failed to check for ip address aliasIp=127.19.26.2 err=\"exit status 1\" out=127.19.26.2\n"},
      {"netsh",
       "Add",
       "127.19.26.2",
       {{"add", {" denied \n", 1}}},
       false,
       " ERROR error adding loopback alias. aliasIp=127.19.26.2 err=\"exit status 1\" out=denied\n"},
      {"netsh",
       "Remove",
       "127.19.26.2",
       {{"list", {"127.19.26.2", 0}}, {"del", {" denied \n", 1}}},
       false,
       " ERROR error removing loopback alias. aliasIp=127.19.26.2 err=\"exit status 1\" out=denied\n"},
      {"netsh",
       "Remove",
       "127.19.26.2",
       {},
       false,
       " ERROR Unable remove loopback alias because it doesn't exist. aliasIp=127.19.26.2\n"},
  };
  for (const Case& c : cases) {
    FakeTools tools({c.tool});
    for (const auto& [action, answer] : c.answers) tools.Answer(action, answer.first, answer.second);
    // Capturing starts after the answers are in place and before the call, so the text holds the
    // records of this one operation.
    testing::CaptureFd err(STDERR_FILENO);
    EXPECT_EQ(Call(*Make(c.tool), c.op, c.address), c.result) << c.tool << " " << c.op << " " << c.address;
    const std::string text = err.Take();
    // The record is searched for inside the text, so whatever the logger puts in front of the
    // level is not compared.
    EXPECT_NE(text.find(c.record), std::string::npos) << c.tool << " " << c.op << "\n" << text;
  }
}

TEST(HostAliasCommands, ExistsFnReplacesTheListingAndItsAnswerIsFollowed) {
  FakeTools tools({"ip", "netsh"});
  tools.Answer("list", "127.19.26.2");  // would say present, were it asked
  testing::CaptureFd quiet(STDERR_FILENO);

  ipAliaser ip;
  std::vector<std::string> asked;
  // Called once by Exists directly and once by Remove, which is why the address is expected twice
  // in asked.
  ip.existsFn = [&](std::string_view address) {
    asked.emplace_back(address);
    return false;
  };
  EXPECT_FALSE(ip.Exists("127.19.26.2"));
  EXPECT_FALSE(ip.Remove("127.19.26.2"));  // "not present": the delete never runs

  netShAliaser netsh;
  // netsh asks for presence before adding, so a yes is enough for Add to return true without
  // running the tool.
  netsh.existsFn = [](std::string_view) { return true; };
  EXPECT_TRUE(netsh.Add("127.19.26.3"));  // present already: nothing to run

  EXPECT_EQ(asked, (std::vector<std::string>{"127.19.26.2", "127.19.26.2"}));
  // Both tools are on the search path and would have recorded a run, so an empty list shows that
  // neither was started.
  EXPECT_TRUE(tools.Calls().empty());
}

TEST(HostAliasCommands, CommandSeamReceivesEveryRun) {
  std::vector<std::string> runs;
  ifConfigAliaser aliaser;
  // Takes the place of the process run, so this test needs no fake tools and no change of the
  // search path.
  aliaser.Command = [&](std::string_view program, const std::vector<std::string>& args) {
    std::string line(program);
    for (const std::string& arg : args) line += " " + arg;
    runs.push_back(line);
    // One answer serves both runs. For the listing it contains the address, so Remove goes on to
    // the delete; for the delete the default status counts as success.
    return process::Outcome{.out = "inet 127.19.26.2 netmask 0xff000000", .err = "", .status = {}};
  };
  testing::CaptureFd quiet(STDERR_FILENO);
  EXPECT_TRUE(aliaser.Remove("127.19.26.2"));
  EXPECT_EQ(runs, (std::vector<std::string>{"ifconfig lo0", "ifconfig lo0 delete 127.19.26.2"}));
}

TEST(HostAliasNew, ChoosesTheFirstToolFoundInTheOrderIpIfconfigNetsh) {
  struct Case {
    std::vector<std::string> tools;
    std::string chosen;  // empty: none
    std::string record;
  };
  const Case cases[] = {
      {{"ip", "ifconfig", "netsh"}, "ip", " INFO ip command detected. building ipAliaser for Linux.\n"},
      {{"ifconfig", "netsh"}, "ifconfig", " INFO ifconfig detected. building ifConfigAliaser for macOS.\n"},
      {{"netsh"}, "netsh", " INFO netsh detected. building netShAliaser.\n"},
      {{}, "", " ERROR Cannot manage loopback aliases without access to ip, ifconfig, or netsh.\n"},
  };
  for (const Case& c : cases) {
    FakeTools tools(c.tools);
    // Asks for the three names in each case, so absence is tested too: with only netsh in the
    // folder, ip and ifconfig must be reported as missing.
    for (const std::string tool : {"ip", "ifconfig", "netsh"})
      EXPECT_EQ(HasCommand(tool), std::ranges::find(c.tools, tool) != c.tools.end()) << tool;

    // Must be in place before New, which logs its choice while it runs.
    testing::CaptureFd err(STDERR_FILENO);
    const std::unique_ptr<Aliaser> aliaser = New();
    EXPECT_NE(err.Take().find(c.record), std::string::npos) << c.record;
    // With no tool found, New returns a null pointer, so the case ends here before the pointer is
    // used.
    if (c.chosen.empty()) {
      EXPECT_EQ(aliaser, nullptr);
      continue;
    }
    ASSERT_NE(aliaser, nullptr);
    // The chosen aliaser runs its tool through the process runner, found on the search path.
    aliaser->Add(kAddress);
    const auto calls = tools.Calls();
    // back() on an empty vector is undefined, so the test stops here if nothing ran.
    ASSERT_FALSE(calls.empty());
    // The last call is enough, because netsh lists before it adds. The added space makes the whole
    // tool name match, not just its beginning.
    EXPECT_EQ(calls.back().substr(0, c.chosen.size() + 1), c.chosen + " ");
  }
}

}  // namespace
}  // namespace farrowlink::client::host
