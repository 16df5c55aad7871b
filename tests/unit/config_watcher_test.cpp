// The configuration follows its file however the file is changed.
#include "receiver/config/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/capture.h"
#include "support/process.h"

namespace farrowlink::receiver::config {
namespace {

namespace fs = std::filesystem;

// Reloads happen in the background, so this polls for up to ten seconds and returns at the first
// match. The expected name must differ from the one in force, or it returns true before any
// reload; that is why each step writes a new name.
bool CookieBecomes(const Configuration& config, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (config.GetCookieName() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The temporary stream is closed at the end of the statement, so the whole text is in the file on
// return. Truncating keeps the same file at the path, unlike the renames below.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

class ConfigWatcher : public ::testing::Test {
 protected:
  farrowlink::testing::TempDir dir_;
  // Built from dir_, which must stay declared before it.
  fs::path path_ = fs::path(dir_.path()) / "config.json";
  farrowlink::testing::CaptureFd out_{STDOUT_FILENO};
};

TEST_F(ConfigWatcher, ReloadsWhenTheFileIsWrittenInPlace) {
  WriteFile(path_, R"({"cookie": "one"})");
  auto config = Configuration::Open(path_.string());
  ASSERT_EQ(config->GetCookieName(), "one");
  WriteFile(path_, R"({"cookie": "two"})");
  EXPECT_TRUE(CookieBecomes(*config, "two"));
  EXPECT_NE(out_.Take().find("Configuration file modified:  " + path_.string()), std::string::npos);
}

TEST_F(ConfigWatcher, ReloadsWhenANewFileIsRenamedOverIt) {
  WriteFile(path_, R"({"cookie": "one"})");
  auto config = Configuration::Open(path_.string());
  for (const char* next : {"two", "three"}) {  // the watch must follow the new file each time
    // Staged in the same directory, so the rename stays within one filesystem and replaces the
    // file in a single step.
    const fs::path staged = fs::path(dir_.path()) / ".config.json.swp";
    WriteFile(staged, std::string(R"({"cookie": ")") + next + "\"}");
    fs::rename(staged, path_);
    EXPECT_TRUE(CookieBecomes(*config, next)) << next;
  }
  WriteFile(path_, R"({"cookie": "four"})");
  EXPECT_TRUE(CookieBecomes(*config, "four")) << "writes to the replacement file are seen too";
}

TEST_F(ConfigWatcher, FollowsAFileDeletedAndCreatedAgainAtThePath) {
  // ext4 tends to hand the freed inode number straight to the new file, so the new file can
  // look like the old one by device and inode; it must be followed either way.
  WriteFile(path_, R"({"cookie": "one"})");
  auto config = Configuration::Open(path_.string());
  for (const char* next : {"two", "three", "four"}) {  // the watch is re-armed on every cycle
    // Until the write below, the path names no file at all, so the watcher has to survive the gap
    // and pick up the new file.
    fs::remove(path_);
    WriteFile(path_, std::string(R"({"cookie": ")") + next + "\"}");
    EXPECT_TRUE(CookieBecomes(*config, next)) << next;
  }
  WriteFile(path_, R"({"cookie": "five"})");
  EXPECT_TRUE(CookieBecomes(*config, "five")) << "writes to the file created again are seen too";
}

TEST_F(ConfigWatcher, ReloadsWhenAMountedConfigMapSwapsItsDataLink) {
  // The layout Kubernetes gives a mounted ConfigMap: name -> ..data/name, ..data -> version dir.
  const fs::path mount = dir_.path();
  fs::create_directory(mount / "v1");
  WriteFile(mount / "v1" / "config.json", R"({"cookie": "one"})");
  fs::create_directory_symlink("v1", mount / "..data");
  // This link is never touched again; what it leads to changes only through ..data.
  fs::create_symlink("..data/config.json", path_);
  auto config = Configuration::Open(path_.string());
  ASSERT_EQ(config->GetCookieName(), "one");

  fs::create_directory(mount / "v2");
  WriteFile(mount / "v2" / "config.json", R"({"cookie": "two"})");
  fs::create_directory_symlink("v2", mount / "..data_tmp");
  // Rename replaces the ..data link itself, not the directory behind it, so the path moves from v1
  // to v2 with no moment when it is missing.
  fs::rename(mount / "..data_tmp", mount / "..data");
  // With the old version gone, "two" can only be read through the swapped link.
  fs::remove_all(mount / "v1");
  EXPECT_TRUE(CookieBecomes(*config, "two"));
}

TEST_F(ConfigWatcher, ABrokenSaveKeepsTheLastGoodConfiguration) {
  WriteFile(path_, R"({"cookie": "one", "authz": true})");
  auto config = Configuration::Open(path_.string());
  WriteFile(path_, R"({"cookie": )");
  WriteFile(path_, R"({"cookie": "two"})");
  EXPECT_TRUE(CookieBecomes(*config, "two"));
  // The last text has no authz key, so true must come from the first save: a key that a reload
  // leaves out keeps its value, and the broken text did not reset it.
  EXPECT_TRUE(config->GetAuthz());
}

// Open still returns a usable object, with authz off and an empty cookie name.
TEST(ConfigWatcherStart, AMissingFileIsReportedAndServingGoesOn) {
  farrowlink::testing::CaptureFd out(STDOUT_FILENO);
  auto config = Configuration::Open("/nonexistent/farrowlink/config.json");
  EXPECT_FALSE(config->GetAuthz());
  EXPECT_EQ(config->GetCookieName(), "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  while (text.find("Error adding file to watcher:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Gathers output across rounds, since the messages may arrive in separate pieces.
    text += out.Take();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Two failures are reported, one from reading the file and one from watching it. The loop waits
  // for the second, so the first must be printed by then.
  EXPECT_NE(text.find("open /nonexistent/farrowlink/config.json: No such file or directory"), std::string::npos) << text;
  EXPECT_NE(text.find("Error adding file to watcher: No such file or directory"), std::string::npos) << text;
}

}  // namespace
}  // namespace farrowlink::receiver::config
