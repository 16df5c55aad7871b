/*
 * Fixes how a hosts file is parsed, edited, saved and tidied up after. The layout and edit tests
 * stay in memory: text goes through Parse, perhaps an edit, then Serialize, and the whole result
 * is compared, so a line that wasn't edited must keep its bytes while an edited one takes the
 * editor's layout. The HostsFileSave tests work on real files in a temporary folder and look at
 * mode, owner, links, failures and stray temporary files.
 */
#include "client/host/hosts_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace farrowlink::client::host {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

// Reads the bytes as they are on disk, carriage returns included. A missing file and an empty one
// both give an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// No edit happens between Parse and Serialize. Names are compared in lower case elsewhere, yet
// "LocalHost" must come back as written, so the original line has to be kept beside its parsed
// form.
TEST(HostsFileLayout, LinesTheEditorDidNotChangeComeBackByteForByte) {
  const std::string files[] = {
      "# comment  kept\tas is\n",
      " \t \n\n\n",
      "  lonely-word  \nlonely # with a comment\n",
      "127.0.0.1\tlocalhost\n::1 localhost ip6-localhost\t# loop-back\n",
      "127.0.0.1\tLocalHost\t\tWEB.Example.com  \n",
      "# c\r\n10.0.0.1 A\r\n\r\n",
      "10.0.0.1 a",
      "10.0.0.1 a\r",
      "",
  };
  for (const std::string& text : files) EXPECT_EQ(HostsFile::Parse(text).Serialize(), text) << text;
}

TEST(HostsFileLayout, LinesTheEditorWritesHaveItsLayout) {
  struct Case {
    std::string in;
    std::string address, host;
    std::string out;
  };
  const Case cases[] = {
      {"", "127.19.26.2", "DB.Internal", "127.19.26.2      db.internal\n"},
      // Joined to a line of its address: that line is the editor's now.
      {"127.0.0.1\tLocalHost\t\tWEB.Example.com  \n", "127.0.0.1", "x", "127.0.0.1        localhost web.example.com x\n"},
      {"FE80::1%LO0 Router\n", "fe80::1%lo0", "x", "fe80::1%lo0      router x\n"},
      // Exactly 16 and longer: never cut, always one space before the names.
      {"1234:5678:9abc:d a\n", "1234:5678:9abc:d", "x", "1234:5678:9abc:d a x\n"},
      {"2001:db8:85a3::8a2e:370:7334 long\n", "2001:db8:85a3::8a2e:370:7334", "x", "2001:db8:85a3::8a2e:370:7334 long x\n"},
      {"10.0.0.1 a #  Keep  This\n", "10.0.0.1", "x", "10.0.0.1         a x #  Keep  This\n"},
      {"10.0.0.1 a b#tight\n", "10.0.0.1", "x", "10.0.0.1         a b x #tight\n"},
      {"10.0.0.1 a #\n", "10.0.0.1", "x", "10.0.0.1         a x\n"},
      // A changed line keeps a carriage return; a last line without a line end gets one
      // before the line that now follows it.
      {"# c\r\n10.0.0.1 A\r\n", "10.0.0.1", "x", "# c\r\n10.0.0.1         a x\r\n"},
      {"10.0.0.1\ta", "127.19.26.2", "db", "10.0.0.1\ta\n127.19.26.2      db\n"},
      {"10.0.0.1\ta\r", "127.19.26.2", "db", "10.0.0.1\ta\r\n127.19.26.2      db\n"},
  };
  for (const Case& c : cases) {
    HostsFile file = HostsFile::Parse(c.in);
    // Each row makes exactly one edit, so any other difference between in and out comes from the
    // layout rules.
    file.AddHostName(c.address, c.host);
    EXPECT_EQ(file.Serialize(), c.out) << c.in;
  }
}

TEST(HostsFileLayout, LookupsCompareWholeLowerCaseText) {
  const HostsFile file = HostsFile::Parse(
      "127.0.0.1 localhost\n"
      "10.0.0.1 A.example B.example # x\n"
      "# 10.0.0.1 commented.example\n"
      "10.0.0.10 aa.example\n"
      "10.0.0.1 c.example a.example\n");
  // Names come in file order and repeats stay: a.example is on two lines of this address and is
  // listed twice.
  EXPECT_EQ(file.HostNamesByAddress("10.0.0.1"), (Names{"a.example", "b.example", "c.example", "a.example"}));
  EXPECT_EQ(file.HostNamesByAddress("10.0.0"), Names{});
  // The query is lowered before comparing, and each line that holds the name gives its own pair.
  EXPECT_EQ(file.AddressesByHostName("A.EXAMPLE"), (Pairs{{"10.0.0.1", "a.example"}, {"10.0.0.1", "a.example"}}));
  EXPECT_EQ(file.AddressesByHostName("example"), Pairs{});
  EXPECT_EQ(file.AddressesByHostName("commented.example"), Pairs{});
}

TEST(HostsFileEdits, AddNeverMovesAMappingAndRemoveTakesEveryLineOfTheAddress) {
  struct Case {
    std::string name;
    std::string in;
    std::string address, host;
    std::string out;
  };
  // Every row starts with these two lines and expects them back unchanged. One row also passes "
  // Marker.Example " to show that a name is trimmed and lowered before it is written.
  const std::string base =
      "# top\n"
      "127.0.0.1 localhost\n";
  const Case cases[] = {
      {"new address gets a line at the end", base, "127.19.26.2", "db.internal",
       "# top\n127.0.0.1 localhost\n127.19.26.2      db.internal\n"},
      {"joins the first line of its address", base + "127.19.26.2 db.internal\n127.19.26.2 other\n", "127.19.26.2",
       " Marker.Example ", "# top\n127.0.0.1 localhost\n127.19.26.2      db.internal marker.example\n"
                           "127.19.26.2 other\n"},
      {"already mapped there: nothing", base + "127.19.26.2 db.internal\n", "127.19.26.2", "DB.internal",
       "# top\n127.0.0.1 localhost\n127.19.26.2 db.internal\n"},
      // The existing mapping stays first, so the name keeps resolving where it did.
      {"mapped elsewhere: kept, the new line follows", base + "10.1.1.1 db.internal\n", "127.19.26.2", "db.internal",
       "# top\n127.0.0.1 localhost\n10.1.1.1 db.internal\n127.19.26.2      db.internal\n"},
  };
  for (const Case& c : cases) {
    HostsFile file = HostsFile::Parse(c.in);
    file.AddHostName(c.address, c.host);
    EXPECT_EQ(file.Serialize(), c.out) << c.name;
  }

  HostsFile file = HostsFile::Parse("127.19.26.2 a m\n# 127.19.26.2 kept comment\n127.19.26.20 b m\n127.19.26.2 c\n");
  file.RemoveAddress("127.19.26.2");
  // An empty address must match nothing. The comment line, which has no address of its own, would
  // otherwise be at risk.
  file.RemoveAddress("");
  EXPECT_EQ(file.Serialize(), "# 127.19.26.2 kept comment\n127.19.26.20 b m\n");
}

class HostsFileSave : public ::testing::Test {
 protected:
  // Declared before path_, whose initializer uses it. No hosts file exists until a test creates
  // one.
  testing::TempDir dir_;
  std::string path_ = dir_.path() + "/hosts";

  // Counts the direct entries of the folder. Names starting with a dot are included, so a
  // forgotten temporary file would raise the number.
  std::size_t FilesInFolder() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()), {}));
  }
};

TEST_F(HostsFileSave, LoadFailsForAMissingFile) {
  const auto loaded = HostsFile::Load(path_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "open " + path_ + ": No such file or directory");
}

TEST_F(HostsFileSave, ReplacesTheWholeFileKeepingModeAndOwner) {
  dir_.Write("hosts", "# mine\r\n127.0.0.1\tlocalhost\n");
  // 0640 differs from the 0644 that a new file gets, so finding it after the save shows that the
  // old mode was carried over.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  // Giving a file to another user needs root, so the owner is set and checked only then.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path_.c_str(), 1234, 5678), 0);
  }

  auto file = HostsFile::Load(path_);
  ASSERT_TRUE(file) << file.error().text();
  file->AddHostName("127.19.26.2", "db.internal");
  ASSERT_TRUE(file->Save(path_));

  EXPECT_EQ(ReadAll(path_), "# mine\r\n127.0.0.1\tlocalhost\n127.19.26.2      db.internal\n");
  struct stat info{};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 5678u);
  }
  EXPECT_EQ(FilesInFolder(), 1u);  // no temporary file left beside it
}

TEST_F(HostsFileSave, ANewFileIsWorldReadableWhateverTheUmask) {
  // With this umask a plain create with 0644 would end up as 0600. The umask is process-wide, so
  // it is put back before the first assertion, which could leave the test early.
  const mode_t saved = ::umask(077);
  const Status saved_file = HostsFile::Parse("10.0.0.1 a\n").Save(path_);
  ::umask(saved);
  ASSERT_TRUE(saved_file) << saved_file.error().text();
  struct stat info{};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadAll(path_), "10.0.0.1 a\n");
}

TEST_F(HostsFileSave, ALinkedHostsFileIsWrittenWhereItPointsAndStaysALink) {
  const std::string real = dir_.Write("real-hosts", "10.0.0.1 old\n");
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  ASSERT_TRUE(HostsFile::Parse("10.0.0.1 new\n").Save(path_));
  // Renaming a new file over the path would replace the link itself, so Save has to find the
  // target first.
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(ReadAll(real), "10.0.0.1 new\n");
}

TEST_F(HostsFileSave, AFailedSaveLeavesNothingBehind) {
  const Status saved = HostsFile::Parse("10.0.0.1 a\n").Save(dir_.path() + "/missing-folder/hosts");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find("missing-folder"), std::string::npos) << saved.error().text();
  // Nothing may appear in the parent folder either, so the missing folder must not be created on
  // the way.
  EXPECT_EQ(FilesInFolder(), 0u);
}

// A save cut short by a kill leaves its temporary file beside the hosts file; the next start
// removes exactly those.
TEST_F(HostsFileSave, LeftoverTemporariesGoAndNothingElseDoes) {
  dir_.Write("hosts", "127.0.0.1 localhost\n");
  // A leftover has a leading dot, the hosts file's name, ".farrowlink-" and exactly six more
  // characters.
  const std::vector<std::string> leftovers = {".hosts.farrowlink-a1B2c3", ".hosts.farrowlink-zzzzzz"};
  // Each name breaks one part of the pattern: five characters at the end, eight at the end,
  // another word in the middle, no leading dot.
  const std::vector<std::string> kept = {".hosts.farrowlink-short", ".hosts.farrowlink-toolong1", ".hosts.other-abcdef",
                                         "hosts.farrowlink-abcdef"};
  for (const std::string& name : leftovers) dir_.Write(name, "half a file");
  for (const std::string& name : kept) dir_.Write(name, "not ours");
  const std::string target = dir_.Write("elsewhere", "keep");
  // This link and the folder below have names that fit the pattern, so only their file type keeps
  // them from being removed.
  ASSERT_EQ(::symlink(target.c_str(), (dir_.path() + "/.hosts.farrowlink-lnk123").c_str()), 0);
  ASSERT_TRUE(std::filesystem::create_directory(dir_.path() + "/.hosts.farrowlink-dir123"));

  EXPECT_EQ(RemoveLeftoverTemporaries(path_), leftovers.size());
  for (const std::string& name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/" + name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/" + name)) << name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() + "/.hosts.farrowlink-lnk123")) << "a link is never followed";
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/.hosts.farrowlink-dir123"));
  EXPECT_EQ(ReadAll(target), "keep");
  EXPECT_EQ(ReadAll(path_), "127.0.0.1 localhost\n");
}

}  // namespace
}  // namespace farrowlink::client::host
