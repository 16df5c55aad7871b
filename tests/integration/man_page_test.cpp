// The manual page of the real command tree, as the executable writes it, read by man(1).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/farrowlink_binary.h"
#include "support/process.h"

namespace farrowlink::testing {
namespace {

TEST(ManPage, RealTreeFormatsWithoutWarnings) {
  const RunResult page = RunToEnd({FARROWLINK_BINARY, "__man"});
  ASSERT_EQ(page.status, 0) << page.err;
  // Checked before the skip below, so it also runs on machines without man.
  EXPECT_EQ(page.out.find("__complete"), std::string::npos) << "a hidden command is listed";
  if (!std::filesystem::exists("/usr/bin/man")) GTEST_SKIP() << "man is not installed (Debian package man-db)";

  TempDir dir;
  const std::string path = dir.Write("farrowlink.1", page.out);
  // The fixed width keeps line breaks independent of the terminal, and cat stands in for an
  // interactive pager. MAN_KEEP_FORMATTING gets no value because kept bold or underline codes
  // would split the words searched for below.
  const RunResult shown = RunToEnd({"/usr/bin/man", "--warnings", "-l", path},
                                   {{"MANPAGER", "cat"}, {"MANWIDTH", "100"}, {"MAN_KEEP_FORMATTING", std::nullopt}});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Formatting warnings go to stderr and need not change the exit status, so both are checked.
  EXPECT_EQ(shown.err, "") << "man warns";
  for (const char* seen : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "ENVIRONMENT", "FILES", "EXIT STATUS",
                           "SEE ALSO", "farrowlink tunnel connect", "farrowlink profile get", "FARROWLINK_IPC_ID",
                           "/run/farrowlink/farrowlink_<id>.sock"})
    EXPECT_NE(shown.out.find(seen), std::string::npos) << "shows no \"" << seen << "\"";
}

}  // namespace
}  // namespace farrowlink::testing
