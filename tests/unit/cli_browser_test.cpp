// Opening the hand-off page: which program runs, what it gets, and that a launcher which runs
// on is neither waited for nor killed.
#include "cli/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "lib/build/build.h"
#include "lib/process/child.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace farrowlink::cli {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, so a launcher that wrote nothing shows up
// as a failed comparison in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Polls every 10 ms and looks for the file before looking at the clock, so a file that is already
// there counts even with a timeout of zero. It reports existence only, not that the content is
// complete.
bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The body follows the interpreter line directly. The execute bits are needed because the returned
// path is run as a program, not handed to sh.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.Write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(CliBrowser, BrowserVariableWinsOverThePlatformOpener) {
  const std::string opener = build::OperatingSystemName() == "darwin" ? "open" : "xdg-open";
  {
    testing::ScopedEnv browser("BROWSER", std::nullopt);
    EXPECT_EQ(BrowserProgram(), opener);
  }
  {
    // An empty value counts the same as no value.
    testing::ScopedEnv browser("BROWSER", "");
    EXPECT_EQ(BrowserProgram(), opener);
  }
  testing::ScopedEnv browser("BROWSER", "/opt/my browser");
  // The whole value is the program's path: the space does not split it into a program and an
  // argument.
  EXPECT_EQ(BrowserProgram(), "/opt/my browser");
}

TEST(CliBrowser, TheUrlIsTheOneArgumentAndFailuresAreReportedNotFatal) {
  TempDir dir;
  // A URL with shell syntax in it: no shell sees it.
  const std::string url = "https://r.example/_farrowlink/gettokenv2?catchport=1&catchid=$(touch " + dir.path() + "/x)";
  struct Case {
    std::string program;
    std::string printed;
  } cases[] = {
      {Script(dir, "ok", "printf '%s|%s' \"$#\" \"$1\" > " + dir.path() + "/args\n"), ""},
      {Script(dir, "fails", "exit 4\n"), "Error opening browser: exit status 4\n"},
      {dir.path() + "/absent", "Error opening browser: exec: \"" + dir.path() + "/absent\": stat " + dir.path() +
                                   "/absent: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv browser("BROWSER", c.program);
    testing::CaptureFd out(STDOUT_FILENO);
    // OpenBrowser gives no result to check; a failure is visible only as the line it prints, hence
    // the capture of standard output.
    OpenBrowser(url);
    EXPECT_EQ(out.Take(), c.printed) << c.program;
  }
  // The script wrote its argument count, a bar and its first argument, so "1|" proves that the URL
  // arrived whole. Only the first case writes this file.
  EXPECT_EQ(ReadFile(dir.path() + "/args"), "1|" + url);
  // A shell would have expanded the $(touch ...) in the URL and created this file.
  EXPECT_NE(::access((dir.path() + "/x").c_str(), F_OK), 0);
}

TEST(CliBrowser, ALauncherThatRunsOnIsLeftRunning) {
  TempDir dir;
  // Runs until the test lets it finish, then says so: had it been killed, it never would.
  const std::string launcher = Script(dir, "runs-on",
                                      "while [ ! -e " + dir.path() + "/release ]; do sleep 0.05; done\n"
                                      "touch " + dir.path() + "/finished\n");
  // The script cannot end before the release file exists, so the 200 ms run out while it is still
  // looping, and that counts as success.
  EXPECT_TRUE(process::StartAndWait(launcher, {}, 200ms));
  // Written only after StartAndWait has returned; any earlier, and the launcher could end within
  // the wait and the test would prove nothing.
  dir.Write("release", "");
  EXPECT_TRUE(WaitForFile(dir.path() + "/finished", 10s));
}

}  // namespace
}  // namespace farrowlink::cli
