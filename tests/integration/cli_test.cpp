// The command line as a user types it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/farrowlink_binary.h"
#include "support/process.h"

namespace farrowlink::testing {
namespace {

// The cases also fix which stream a failure uses. A missing --tunnelHash or an absent service is
// reported on standard output alone, while an unexpected argument puts its text on standard output
// and "Error:" on standard error. Scripts that read one stream depend on this split.
TEST(CommandLine, CommandsAnswerWithTheRightTextAndStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Text the stream contains; empty: the stream carries nothing at all.
    std::string out_contains;  // standard output
    std::string err_contains;  // standard error
  } cases[] = {
      {{"version"}, 0, "v0.5.9\n", ""},
      {{}, 0, "FarrowLink CLI client", ""},
      {{"tunnel"}, 0, "Connect to a tunnel", ""},
      {{"listener"}, 0, "Start a receiver listener", ""},
      {{"profile"}, 0, "Add a new profile", ""},
      {{"profile", "get", "--help"}, 0, "OpenID Configuration URL", ""},
      {{"profile", "add", "--hostname", "h"}, 1, "--label is required", "Error:"},
      {{"tunnel", "connect", "--profileHash", "p"}, 1, "Error: --tunnelHash is required", ""},
      {{"profile", "add"}, 1, "--hostname and --label are required", "--hostname and --label are required"},
      // A tunnel is named, or given by both hashes; saying neither is told how.
      {{"tunnel", "connect"}, 1, "Error: name the tunnel, as in `farrowlink tunnel connect db.internal:5432`", ""},
      {{"tunnel", "connect", "--profilehash", "p", "--tunnelHash", "t"}, 1, "not expected: --profilehash", "Error:"},
      {{"tunnel", "connect", "a", "b"}, 1, "not expected: b", "Error:"},
      {{"tunnel", "connect", "--help"}, 0, "Example:\n  farrowlink tunnel connect db.internal:5432\n", ""},
      {{"no-such-command"}, 1, "The following argument was not expected: no-such-command", "Error:"},
      // No client service answers on this test's control socket: say so, and how to start one.
      {{"profile", "list"}, 1, "Error: The FarrowLink client service is not running (no control socket at ", ""},
      {{"tunnel", "connect", "db.internal:5432"}, 1, "Start it with `sudo farrowlink listener client`", ""},
      {{"status"}, 1, "Client service: not running\n", ""},
      {{"status", "-o", "json"}, 1, "\"running\": false", ""},
      {{"__complete", "profile"}, 0, "", ""},
      {{"profile", "get", "--hash", "h", "--client-secret", "s", "--client-secret-env", "S"}, 1, "excludes", "Error:"},
  };
  // The process id makes the control socket's name this run's own, so a client service already
  // running on the machine, or a parallel test run, cannot answer and turn the "not running" cases
  // around.
  const std::map<std::string, std::optional<std::string>> env = {
      {"FARROWLINK_IPC_ID", "cli-absent-" + std::to_string(::getpid())}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {FARROWLINK_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = RunToEnd(args, env);
    // The arguments joined by spaces, used only to tell in a failure message which case it was.
    std::string name;
    for (const auto& arg : c.args) name += arg + " ";
    EXPECT_EQ(run.status, c.status) << name << run.out << run.err;
    // An empty part needs its own branch: searching for an empty string succeeds at position 0 in
    // any stream, so the "carries nothing" cases would pass whatever was printed.
    auto expect_in = [&name](const std::string& stream, const std::string& part, const char* which) {
      if (part.empty()) EXPECT_EQ(stream, "") << name << which;
      else EXPECT_NE(stream.find(part), std::string::npos) << name << which << ": " << stream;
    };
    expect_in(run.out, c.out_contains, "standard output");
    expect_in(run.err, c.err_contains, "standard error");
  }
  // The table only looks for the version somewhere in the output; this compares the whole of it,
  // so a banner or a second line would fail.
  EXPECT_EQ(RunToEnd({FARROWLINK_BINARY, "version"}).out, "v0.5.9\n") << "version prints nothing else";
}

// The empty entry in the list stands for the bare program, whose own help must end with an example
// too. A new command is not picked up by itself and has to be added here.
TEST(CommandLine, EveryCommandsHelpEndsWithAnExample) {
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"profile"},
      {"profile", "list"},
      {"profile", "get"},
      {"profile", "add"},
      {"profile", "domains"},
      {"profile", "remove"},
      {"profile", "logout"},
      {"tunnel"},
      {"tunnel", "connect"},
      {"tunnel", "disconnect"},
      {"tunnel", "list"},
      {"status"},
      {"listener"},
      {"listener", "client"},
      {"listener", "receiver"},
      {"version"},
      {"completion"},
  };
  for (const auto& command : commands) {
    std::vector<std::string> args = {FARROWLINK_BINARY};
    args.insert(args.end(), command.begin(), command.end());
    args.push_back("--help");
    const RunResult run = RunToEnd(args);
    const std::string marker = "\nExample:\n  ";
    // Searched from the end, because the example has to be the last section; whatever follows the
    // marker is then the rest of the help.
    const std::size_t example = run.out.rfind(marker);
    // Stops the test when the marker is missing, since adding its length to npos would wrap around
    // to a small, wrong offset.
    ASSERT_NE(example, std::string::npos) << run.out;
    const std::string line = run.out.substr(example + marker.size());
    // The first newline must also be the last character, which means one line and nothing after
    // it. Without a newline, npos + 1 wraps to 0, which equals the size only for an empty string,
    // and the search for "farrowlink " has already ruled that out.
    EXPECT_TRUE(line.find("farrowlink ") != std::string::npos && line.find('\n') + 1 == line.size()) << line;
  }
}

TEST(CommandLine, CompletionScriptsCoverTheTreeAndBashAcceptsItsOwn) {
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    const RunResult run = RunToEnd({FARROWLINK_BINARY, "completion", shell});
    EXPECT_EQ(run.status, 0) << shell;
    // Flags are looked for without their leading dashes because the shells write them differently;
    // fish, for one, takes long options bare after -l.
    for (const char* word : {"profile", "tunnel", "connect", "disconnect", "logout", "profileHash",
                             "openid-configuration-url", "client-secret-env", "timeout", "receiver"})
      EXPECT_NE(run.out.find(word), std::string::npos) << shell << " lacks " << word;
  }
  TempDir dir;
  const std::string script = dir.Write("farrowlink.bash", RunToEnd({FARROWLINK_BINARY, "completion", "bash"}).out);
  // Complete "farrowlink tunnel connect --" the way bash would.
  const RunResult completed = RunToEnd(
      {"/bin/bash", "-c",
       "source " + script +
           " && COMP_WORDS=(farrowlink tunnel connect --) && COMP_CWORD=3 && _farrowlink_complete && echo ${COMPREPLY[@]}"});
  // The steps are chained with &&, so status 0 means that bash loaded the script and the
  // completion function itself returned success.
  EXPECT_EQ(completed.status, 0) << completed.err;
  // Both flags must be offered next to each other and in this order.
  EXPECT_NE(completed.out.find("--profileHash --tunnelHash"), std::string::npos) << completed.out;
  // A shell without a script is an error, not an empty script with status 0.
  EXPECT_EQ(RunToEnd({FARROWLINK_BINARY, "completion", "tcsh"}).status, 1);
}

}  // namespace
}  // namespace farrowlink::testing
