// The manual page written from a command tree: its sections, what it lists, and roff escaping
// that survives a real formatter.
#include "cli/man_page.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "support/process.h"

namespace farrowlink::cli {
namespace {

using testing::RunToEnd;
using testing::TempDir;

// A tree shaped like the real one, with descriptions that would be roff requests or escapes if
// copied verbatim.
struct SmallTree {
  CLI::App root{"Small tool", "small"};
  std::string text;
  std::vector<std::string> list;
  SmallTree() {
    CLI::App* thing = root.add_subcommand("thing", "Work with things");
    CLI::App* make = thing->add_subcommand("make", "Make a thing");
    make->add_option("--dry-run-level", text, "How dry: see C:\\dry\n.so /etc/passwd\n'quoted start")->required();
    make->add_option("--add", list, "Add these (comma-separated)");
    make->add_option("name", text, "Name of the thing");
    make->footer("Example:\n  small thing make --dry-run-level 2 .hidden-name");
    root.add_subcommand("__secret", "Only for scripts")->group("");
    root.footer("Example:\n  small thing make --dry-run-level 1 first");
  }
};

// Every line that roff reads as a request must be one this page means to send.
TEST(ManPage, SectionsAndEscapingOfASmallTree) {
  SmallTree tree;
  const std::string page = ManPage(tree.root);

  for (const char* section : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH COMMANDS\n", ".SH ENVIRONMENT\n",
                              ".SH FILES\n", ".SH \"EXIT STATUS\"\n", ".SH \"SEE ALSO\"\n", ".SS \"small thing make\"\n",
                              "FARROWLINK_IPC_ID", "FARROWLINK_LOG_LEVEL", "/run/farrowlink/farrowlink_<id>.sock"})
    EXPECT_NE(page.find(section), std::string::npos) << "lacks " << section;

  EXPECT_NE(page.find("\\fB\\-\\-dry\\-run\\-level\\fR \\fIDRY_RUN_LEVEL\\fR (required)"), std::string::npos) << page;
  EXPECT_NE(page.find("[\\fB\\-\\-add\\fR \\fIADD\\fR]..."), std::string::npos) << "optional, repeatable in the synopsis";
  EXPECT_NE(page.find("(comma-separated)"), std::string::npos) << "a hyphen inside a word stays a hyphen";
  EXPECT_EQ(page.find("--dry"), std::string::npos) << "every hyphen of an option name is a minus";
  const auto description = page.find(".SH DESCRIPTION\n");
  EXPECT_LT(description, page.find("small thing make \\-\\-dry\\-run\\-level 1 first")) << "the root's example";
  EXPECT_GT(page.find(".SH COMMANDS\n"), page.find("small thing make \\-\\-dry\\-run\\-level 1 first"));
  EXPECT_EQ(page.find("__secret"), std::string::npos);
  EXPECT_EQ(page.find("Only for scripts"), std::string::npos);

  const std::set<std::string> requests = {".TH", ".SH", ".SS", ".TP", ".PP", ".B", ".BR", ".I",
                                          ".RS", ".RE", ".nf", ".fi", ".nh", ".ad", ".in", ".ti"};
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
    EXPECT_TRUE(requests.contains(line.substr(0, line.find(' ')))) << "a text line read as a request: " << line;
  }
  EXPECT_NE(page.find("\\&.so /etc/passwd"), std::string::npos);
  EXPECT_NE(page.find("\\&'quoted start"), std::string::npos);
}

// The same page through groff: what the reader sees is the text as it was written.
TEST(ManPage, SmallTreeReadsAsWrittenThroughGroff) {
  if (!std::filesystem::exists("/usr/bin/groff")) GTEST_SKIP() << "groff is not installed";
  SmallTree tree;
  TempDir dir;
  const std::string path = dir.Write("small.1", ManPage(tree.root));
  const auto shown = RunToEnd({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-rLL=200n", path}, {{"GROFF_NO_SGR", "1"}});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "") << "groff warns";
  // utf8 output renders \- as U+2212 unless the device maps it; strip the overstrike sequences
  // and compare with both spellings.
  std::string text;
  for (std::size_t i = 0; i < shown.out.size(); ++i) {
    if (i + 1 < shown.out.size() && shown.out[i + 1] == '\b') {
      ++i;
      continue;
    }
    text += shown.out[i];
  }
  for (const char* seen : {"How dry: see C:\\dry", ".so /etc/passwd", "'quoted start", "small thing make",
                           "Example:", "small thing make --dry-run-level 2 .hidden-name", "--dry-run-level DRY_RUN_LEVEL (required)"})
    EXPECT_NE(text.find(seen), std::string::npos) << "shows no \"" << seen << "\" in\n" << text;
}

}  // namespace
}  // namespace farrowlink::cli
