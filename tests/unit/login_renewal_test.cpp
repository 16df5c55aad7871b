// When a bearer token is renewed, how a lapsed login names the command that logs in again, and
// which client secret files the service reads for a user.
#include "client/login/renewal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "client/login/secret_file.h"
#include "lib/http/oidc.h"
#include "lib/util/base64url.h"
#include "support/process.h"

namespace farrowlink::client::login {
namespace {

using std::chrono::seconds;
using SystemClock = std::chrono::system_clock;

// A token whose payload is the given JSON; header and signature are never looked at.
std::string TokenWithPayload(const std::string& payload) {
  return util::Base64UrlEncode(R"({"alg":"RS256"})") + "." + util::Base64UrlEncode(payload) + ".c2ln";
}

TEST(TokenLifetime, RenewsAtFourFifthsOfWhatIsLeftFromExpOrElseExpiresIn) {
  const SystemClock::time_point now{seconds(1'700'000'000)};
  const std::string exp_in_100 = TokenWithPayload(R"({"sub":"cli","exp":1700000100})");
  struct Case {
    const char* name;
    std::string token;
    std::optional<seconds> expires_in;
    std::optional<seconds> expires_after;  // nullopt: no lifetime known
    seconds renew_in;
  } cases[] = {
      {"exp of the token", exp_in_100, std::nullopt, seconds(100), seconds(80)},
      {"exp wins over expires_in", exp_in_100, seconds(3600), seconds(100), seconds(80)},
      {"fractional exp", TokenWithPayload(R"({"exp":1700000030.9})"), std::nullopt, seconds(30), seconds(24)},
      {"expires_in without exp", TokenWithPayload(R"({"sub":"cli"})"), seconds(300), seconds(300), seconds(240)},
      {"opaque token", "opaque-token", seconds(60), seconds(60), seconds(48)},
      {"lapsed already: renewed at once", TokenWithPayload(R"({"exp":1699999000})"), std::nullopt, seconds(-1000),
       seconds(0)},
      {"exp of the wrong type", TokenWithPayload(R"({"exp":"1700000100"})"), std::nullopt, std::nullopt, seconds(0)},
      {"payload not base64url", "a.%%%.c", std::nullopt, std::nullopt, seconds(0)},
      {"nothing says", "opaque-token", std::nullopt, std::nullopt, seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lifetime = http::oidc::TokenLifetime(c.token, c.expires_in, now);
    ASSERT_EQ(lifetime.has_value(), c.expires_after.has_value());
    if (!lifetime) continue;
    EXPECT_EQ(lifetime->expires, now + *c.expires_after);
    EXPECT_EQ(std::chrono::duration_cast<seconds>(lifetime->renew_in), c.renew_in);
  }
}

TEST(LoginCommand, NamesTheProfileSoThatItCanBePastedIntoAShell) {
  struct Case {
    std::string label;
    std::string command;
  } cases[] = {
      {"work", "farrowlink profile get work"},
      {"eu-west.prod", "farrowlink profile get eu-west.prod"},
      {"night shift", "farrowlink profile get 'night shift'"},
      {"", "farrowlink profile get --hash abc123"},
      {"--hash", "farrowlink profile get --hash abc123"},
      {"it's", "farrowlink profile get --hash abc123"},
      {"a\nb", "farrowlink profile get --hash abc123"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoginCommand(c.label, "abc123"), c.command) << c.label;
}

// The checks that keep a path named over the control socket from reading what its requester
// could not. Ownership by another user needs root to set up; those rows are skipped otherwise.
TEST(SecretFile, IsReadOnlyWhenTheRequesterOwnsItAndNobodyElseMayWriteIt) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // another user may walk to the files
  const uid_t me = ::geteuid();
  const uid_t other = me == 0 ? 4242 : me + 1;
  const bool root = me == 0;
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::optional<uid_t> owner;  // nullopt: left to the test's user
    uid_t requester;
    bool symlink = false;
    std::string error;  // empty: the secret is read
    bool needs_root = false;
  } cases[] = {
      {"the requester's own, 0600", "s3cret\n", 0600, std::nullopt, me, false, ""},
      {"group may read", "s3cret", 0640, std::nullopt, me, false, ""},
      {"group may write", "s3cret", 0620, std::nullopt, me, false, "writable by group or others"},
      {"others may write", "s3cret", 0602, std::nullopt, me, false, "writable by group or others"},
      {"a symbolic link to the requester's own", "s3cret", 0600, std::nullopt, me, true, "is a symbolic link"},
      {"empty", "\n", 0600, std::nullopt, me, false, "empty"},
      {"another user's", "s3cret", 0644, other, me, false, "owned by another user", true},
      // Refused by the kernel itself: the file is opened with the requester's ids.
      {"root's, private, for another user", "root only", 0600, 0, other, false, "Permission denied", true},
      {"root's, readable by its group only", "root only", 0640, 0, other, false, "owned by root", true},
      {"root's, readable by all", "everyone", 0644, 0, other, false, "", true},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const std::string file = dir.Write("secret-" + std::to_string(++serial), c.content);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.owner) ASSERT_EQ(::chown(file.c_str(), *c.owner, *c.owner == 0 ? 0 : *c.owner), 0);
    std::string path = file;
    if (c.symlink) {
      path = file + ".link";
      std::filesystem::create_symlink(file, path);
    }
    const auto read = ReadSecretFile(path, c.requester);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, c.content.substr(0, c.content.find('\n')));
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
      EXPECT_EQ(read.error().text().find(c.content.substr(0, 6)), std::string::npos) << "the content never shows";
    }
  }
  EXPECT_FALSE(ReadSecretFile("relative/secret", me));
  EXPECT_FALSE(ReadSecretFile(dir.path(), me)) << "a directory is no secret";
}

}  // namespace
}  // namespace farrowlink::client::login
