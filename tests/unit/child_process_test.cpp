/*
 * Runs real programs through process::Run and compares what comes back: the bytes of each output
 * stream and a status that is either success or an error with a fixed text. Most children are
 * small sh scripts, so each test decides exactly what is written and how the process ends. Two
 * tests also count this process's open descriptors before and after a run, to show that the runner
 * closes the pipes it opened.
 */
#include "lib/process/child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/process.h"

namespace farrowlink::process {
namespace {

using namespace std::chrono_literals;

// The count includes the descriptor that the directory iterator itself holds open. Both readings
// of a pair include it, so it cancels out when they are compared.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(ChildProcess, ReportsHowTheChildEndedAndKeepsBothStreams) {
  struct Case {
    std::vector<std::string> script;  // run as sh -c
    std::string out;
    std::string err;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{"printf out; printf err >&2"}, "out", "err", ""},
      {{"printf partial; echo why >&2; exit 3"}, "partial", "why\n", "exit status 3"},
      {{"kill -TERM $$"}, "", "", "signal: terminated"},
      {{"kill -KILL $$"}, "", "", "signal: killed"},
      // Standard input is /dev/null: a child that reads it ends instead of waiting forever.
      {{"cat; printf done"}, "done", "", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-c"};
    args.insert(args.end(), c.script.begin(), c.script.end());
    const Outcome outcome = process::Run("sh", args);
    EXPECT_EQ(outcome.out, c.out) << c.script[0];
    EXPECT_EQ(outcome.err, c.err) << c.script[0];
    // The error is read only when the status is false; a successful run is compared as an empty
    // text.
    EXPECT_EQ(outcome.status ? "" : outcome.status.error().text(), c.error) << c.script[0];
  }
}

TEST(ChildProcess, PassesArgumentsVerbatimWithoutAShell) {
  // printf reuses its format until the arguments run out, so five arguments give five fields. The
  // last one is empty and prints a bare "|", which is why the expected text ends in "||".
  const Outcome outcome = process::Run("printf", {"%s|", "two words", "\"Loopback\"", "$HOME", "*", ""});
  ASSERT_TRUE(outcome.status) << outcome.status.error().text();
  EXPECT_EQ(outcome.out, "two words|\"Loopback\"|$HOME|*||");
}

TEST(ChildProcess, FindsProgramsOnThePathLikeAShell) {
  const auto sh = FindOnPath("sh");
  ASSERT_TRUE(sh) << sh.error().text();
  EXPECT_TRUE(std::filesystem::path(*sh).is_absolute()) << *sh;
  EXPECT_EQ(sh->substr(sh->size() - 3), "/sh");
  // A name that is already a path comes back unchanged instead of being searched for.
  EXPECT_EQ(FindOnPath(*sh).value_or(""), *sh);

  testing::TempDir dir;
  const std::string not_executable = dir.Write("plain", "#!/bin/sh\n");
  for (const std::string name : {"farrowlink-no-such-tool", ""}) {
    const auto missing = FindOnPath(name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "exec: \"" + name + "\": executable file not found in $PATH");
  }
  // A file that exists but may not be executed gets its own message, distinct from a name that is
  // not found.
  EXPECT_EQ(FindOnPath(not_executable).error().text(), "exec: \"" + not_executable + "\": permission denied");

  const Outcome outcome = process::Run("farrowlink-no-such-tool", {});
  EXPECT_EQ(outcome.status.error().text(), "exec: \"farrowlink-no-such-tool\": executable file not found in $PATH");
}

TEST(ChildProcess, KillsAndReapsAChildThatOutlivesItsDeadline) {
  const std::size_t before = OpenDescriptors();
  // With exec, sleep takes over the shell's process ID, so the number printed first names the very
  // process that the deadline kills.
  const Outcome outcome = process::Run("sh", {"-c", "printf $$; exec sleep 60"}, 1s);
  ASSERT_FALSE(outcome.status);
  EXPECT_EQ(outcome.status.error().text(), "deadline of 1s exceeded: signal: killed");
  // Reaped: the process is gone, not even a zombie is left to signal.
  const pid_t pid = std::stoi(outcome.out);
  // Signal 0 delivers nothing and only asks whether the process exists. errno is read straight
  // after, before another call can change it.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ChildProcess, ReadsLargeOutputOnBothStreamsWhicheverComesFirst) {
  // Standard error fills first: a runner that read standard output to its end before looking
  // at standard error would wait on a child blocked on a full pipe.
  const std::size_t before = OpenDescriptors();
  // Both amounts are far larger than a pipe holds, so the child can finish only if both pipes are
  // drained while it runs.
  const Outcome outcome =
      process::Run("sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o"});
  ASSERT_TRUE(outcome.status) << outcome.status.error().text();
  EXPECT_EQ(outcome.err, std::string(3000000, 'e'));
  EXPECT_EQ(outcome.out, std::string(2000000, 'o'));
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace farrowlink::process
