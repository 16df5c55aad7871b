// Completion scripts: commands and flags from the tree, and profile and tunnel names asked of the
// running service through `farrowlink __complete`, run in a real bash against a stand-in
// executable.
#include "cli/completion.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace farrowlink::cli {
namespace {

using testing::RunResult;
using testing::RunToEnd;
using testing::TempDir;

// The shape of the real tree where names are completed: hash flags and name flags, name
// positionals, plain value flags (one short), a flag without a value and a hidden command.
struct Tree {
  CLI::App root{"Test tool", "farrowlink"};
  std::string text;
  bool flag = false;
  Tree() {
    CLI::App* profile = root.add_subcommand("profile", "Profiles");
    CLI::App* get = profile->add_subcommand("get", "Get a profile");
    get->add_option("--hash", text, "Hash of the profile");
    get->add_option("--client-id", text, "Client ID");
    CLI::App* add = profile->add_subcommand("add", "Add a profile");
    add->add_option("--label", text, "Label");
    add->add_flag("--quiet", flag, "Say less");
    CLI::App* tunnel = root.add_subcommand("tunnel", "Tunnels");
    CLI::App* connect = tunnel->add_subcommand("connect", "Connect");
    connect->add_option("profile", text, "Profile name");
    connect->add_option("tunnel", text, "Tunnel name");
    connect->add_option("--profile", text, "Profile name");
    connect->add_option("--profileHash", text, "Profile hash");
    connect->add_option("--tunnel", text, "Tunnel name");
    connect->add_option("--tunnelHash", text, "Tunnel hash");
    connect->add_option("-o,--output", text, "Output format");
    root.add_subcommand("__complete", "Names for completion")->group("");
  }
};

// A stand-in `farrowlink` on PATH: it writes its arguments to calls.txt and answers __complete
// as a running service would, or, in the folder `stopped`, as the command does when no service
// runs (nothing) plus a complaint on standard error that the completion must swallow.
class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_.Write("farrowlink.bash", CompletionScript(tree_.root, "bash"));
    WriteExecutable("running/farrowlink", R"(#!/bin/sh
echo "$*" >> ")" + dir_.path() + R"(/calls.txt"
case "$2" in
  profile) printf 'work\nhome lab\n' ;;
  tunnel) printf 'db.internal:5432\ndb.internal:6379\nWeb app\n' ;;
esac
)");
    WriteExecutable("stopped/farrowlink", R"(#!/bin/sh
echo "$*" >> ")" + dir_.path() + R"(/calls.txt"
echo "no service" >&2
)");
  }

  void WriteExecutable(const std::string& name, const std::string& contents) {
    std::filesystem::create_directories((std::filesystem::path(dir_.path()) / name).parent_path());
    const std::string path = dir_.Write(name, contents);
    ::chmod(path.c_str(), 0755);
  }

  // Completes the last of words as bash would with the cursor at its end; COMPREPLY one a line.
  RunResult Complete(const std::vector<std::string>& words, const std::string& folder = "running") {
    std::filesystem::remove(std::filesystem::path(dir_.path()) / "calls.txt");
    std::vector<std::string> args = {"/bin/bash", "--norc", "-c",
                                     R"(source "$0" && COMP_WORDS=("$@") && COMP_CWORD=$(($# - 1)) &&
                                        _farrowlink_complete && printf '%s\n' "${COMPREPLY[@]}")",
                                     script_};
    args.insert(args.end(), words.begin(), words.end());
    return RunToEnd(args, {{"PATH", dir_.path() + "/" + folder + ":/usr/bin:/bin"}});
  }

  std::string Calls() {
    std::ifstream in(dir_.path() + "/calls.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Tree tree_;
  TempDir dir_;
  std::string script_;
};

TEST_F(ShellCompletion, BashTakesNamesFromTheServiceAndCommandsFromTheTree) {
  struct Case {
    std::vector<std::string> words;  // bash's words, the cursor at the end of the last
    std::string reply;               // COMPREPLY, one a line
    std::string calls;               // the stand-in's arguments, one call a line
  } cases[] = {
      // Commands and flags as before; the hidden command is not offered.
      {{"farrowlink", ""}, "profile\ntunnel\n--help\n", ""},
      {{"farrowlink", "__"}, "\n", ""},
      {{"farrowlink", "tunnel", "connect", "--t"}, "--tunnel\n--tunnelHash\n", ""},
      {{"farrowlink", "profile", "add", "--quiet", ""}, "--help\n--label\n--quiet\n", ""},
      // A value that is not a name completes to nothing and asks nobody.
      {{"farrowlink", "profile", "add", "--label", ""}, "\n", ""},
      // Profile names for the hash and name flags and the positional.
      {{"farrowlink", "profile", "get", "--hash", ""}, "work\nhome\\ lab\n", "__complete profile\n"},
      {{"farrowlink", "tunnel", "connect", "--profileHash", "w"}, "work\n", "__complete profile\n"},
      {{"farrowlink", "tunnel", "connect", ""}, "work\nhome\\ lab\n", "__complete profile\n"},
      // bash splits "--profile=w" at '=' and replaces only what follows it.
      {{"farrowlink", "tunnel", "connect", "--profile", "=", "w"}, "work\n", "__complete profile\n"},
      // Tunnel names, for the profile already on the line (as a flag or as the positional).
      {{"farrowlink", "tunnel", "connect", "--tunnel", ""}, "db.internal:5432\ndb.internal:6379\nWeb\\ app\n",
       "__complete tunnel\n"},
      {{"farrowlink", "tunnel", "connect", "--profile", "work", "--tunnelHash", "W"}, "Web\\ app\n",
       "__complete tunnel --profile work\n"},
      {{"farrowlink", "tunnel", "connect", "--profile", "=", "work", "--tunnel", "W"}, "Web\\ app\n",
       "__complete tunnel --profile work\n"},
      {{"farrowlink", "tunnel", "connect", "work", "d"}, "db.internal:5432\ndb.internal:6379\n",
       "__complete tunnel --profile work\n"},
      // A short flag's value is not a positional; a flag without a value has none.
      {{"farrowlink", "tunnel", "connect", "-o", "table", ""}, "work\nhome\\ lab\n", "__complete profile\n"},
      {{"farrowlink", "tunnel", "connect", "-h", "work", ""}, "db.internal:5432\ndb.internal:6379\nWeb\\ app\n",
       "__complete tunnel --profile work\n"},
      // bash splits "db.internal:5" at ':' and replaces only what follows the last one.
      {{"farrowlink", "tunnel", "connect", "--tunnel", "db.internal", ":", "5"}, "5432\n", "__complete tunnel\n"},
      {{"farrowlink", "tunnel", "connect", "--tunnel", "db.internal", ":"}, "5432\n6379\n", "__complete tunnel\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& word : c.words) line += "[" + word + "]";
    const RunResult run = Complete(c.words);
    EXPECT_EQ(run.status, 0) << line << run.err;
    EXPECT_EQ(run.err, "") << line;
    EXPECT_EQ(run.out, c.reply) << line;
    EXPECT_EQ(Calls(), c.calls) << line;
  }
}

TEST_F(ShellCompletion, BashIsSilentAndEmptyWhenTheServiceIsNotRunning) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"farrowlink", "profile", "get", "--hash", ""},
        std::vector<std::string>{"farrowlink", "tunnel", "connect", "--profile", "work", "--tunnel", ""}}) {
    const RunResult run = Complete(words, "stopped");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "\n");
    EXPECT_NE(Calls(), "") << "the stand-in was asked";
  }
}

// zsh and fish, where installed, offer the same names for the same line. zsh runs the
// function outside its completion system, with compadd and compset standing in; fish completes
// a command line itself.
TEST_F(ShellCompletion, ZshAndFishAskTheServiceToo) {
  struct Case {
    std::string line;   // the command line, the cursor at its end
    std::string names;  // the names offered, one a line, sorted
    std::string calls;  // the stand-in's arguments
  } cases[] = {
      {"farrowlink profile get --hash ", "home lab\nwork\n", "__complete profile\n"},
      {"farrowlink tunnel connect --profile work --tunnel db", "db.internal:5432\ndb.internal:6379\n",
       "__complete tunnel --profile work\n"},
      {"farrowlink tunnel connect --profile=work --tunnel W", "Web app\n", "__complete tunnel --profile work\n"},
      {"farrowlink tunnel connect work ", "Web app\ndb.internal:5432\ndb.internal:6379\n", "__complete tunnel --profile work\n"},
      {"farrowlink tunnel connect -o table ", "home lab\nwork\n", "__complete profile\n"},
      {"farrowlink profile add --label ", "", ""},
  };
  const std::string path = dir_.path() + "/running:/usr/bin:/bin";
  std::string missing;
  for (const char* shell : {"zsh", "fish"}) {
    const std::string text = CompletionScript(tree_.root, shell);
    for (const char* part : {"__complete", "--profile", "tunnelHash"})
      EXPECT_NE(text.find(part), std::string::npos) << shell << " lacks " << part;
    EXPECT_EQ(text.find("Names for completion"), std::string::npos) << shell << " offers the hidden command";
    if (!std::filesystem::exists(std::string("/usr/bin/") + shell)) {
      missing += std::string(missing.empty() ? "" : ", ") + shell;
      continue;
    }
    const std::string script = dir_.Write(std::string("farrowlink.") + shell, text);
    for (const Case& c : cases) {
      std::filesystem::remove(std::filesystem::path(dir_.path()) / "calls.txt");
      RunResult run;
      if (std::string(shell) == "zsh") {
        run = RunToEnd({"/usr/bin/zsh", "-f", "-c", R"(compdef() { :; }
compadd() {  # matches as the real one does: what the cursor's word starts (after compset's '*=')
  [[ "$1" == -- ]] && shift
  local name; for name in "$@"; do [[ "$name" == "${words[CURRENT]#*=}"* ]] && print -r -- "$name"; done; true
}
compset() { :; }
source "$0"
words=(${(z)1}); [[ "$1" == *" " ]] && words+=("")
CURRENT=${#words}
_farrowlink | LC_ALL=C sort)",
                        script, c.line},
                       {{"PATH", path}});
      } else {
        run = RunToEnd({"/usr/bin/fish", "--no-config", "-c",
                        "source $argv[1]; complete -C $argv[2] | string replace -r '\\t.*' '' | LC_ALL=C sort", script,
                        c.line},
                       {{"PATH", path}});
      }
      EXPECT_EQ(run.err, "") << shell << ": " << c.line;
      EXPECT_EQ(run.out, c.names) << shell << ": " << c.line;
      // fish may ask more than once for one line; each time the same.
      std::string calls = Calls();
      if (!c.calls.empty())
        while (calls.size() > c.calls.size() && calls.ends_with(c.calls)) calls.resize(calls.size() - c.calls.size());
      EXPECT_EQ(calls, c.calls) << shell << ": " << c.line;
    }
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed, so only the script's text was checked: " << missing;
}

}  // namespace
}  // namespace farrowlink::cli
