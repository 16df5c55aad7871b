/*
 * Checks version parsing and ordering: a chain of ascending versions, pairs that are easy to
 * compare wrongly, and texts the parser must refuse. The ordering tests go through Parse, which
 * reports a parse failure itself, while the refusal test calls ParseSemVer directly.
 */
#include <gtest/gtest.h>

#include "lib/util/semver.h"

namespace farrowlink::util {
namespace {

SemVer Parse(std::string_view text) {
  auto version = ParseSemVer(text);
  EXPECT_TRUE(version.has_value()) << text << ": " << version.error().text();
  // On a parse failure the default SemVer lets the calling test carry on, with the failure already
  // recorded above.
  return version.value_or(SemVer{});
}

TEST(SemVer, PrecedenceFollowsTheStandardChain) {
  // Each entry ranks strictly below the next.
  const char* chain[] = {"0.4.2",         "0.5.9",         "0.5.10",       "1.0.0-alpha", "1.0.0-alpha.1",
                         "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                         "1.0.0",         "1.0.1",         "1.1.0",        "2.0.0-0",     "2.0.0"};
  // Stopping at i + 1 keeps chain[i + 1] inside the array. Each pair is compared both ways round,
  // so an order that holds in one direction only is caught.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_TRUE(Compare(Parse(chain[i]), Parse(chain[i + 1])) < 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(Compare(Parse(chain[i + 1]), Parse(chain[i])) > 0) << chain[i + 1] << " > " << chain[i];
  }
}

TEST(SemVer, BuildMetadataAndLargeNumbersCompareAsValues) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.0.0+build.1", "1.0.0+build.2", 0},
      {"1.0.0-rc.1+a", "1.0.0-rc.1", 0},
      {"0.5.9", "0.5.9", 0},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},  // beyond 64 bits
      {"1.0.0-9", "1.0.0-10", -1},
      {"1.0.0-x-y", "1.0.0-x", 1},
      {"1.0.0-Z", "1.0.0-a", -1},  // ASCII order
  };
  for (const auto& c : cases) {
    const auto order = Compare(Parse(c.a), Parse(c.b));
    // Reduces the ordering to -1, 0 or 1 so that it can be compared with want and printed.
    const int got = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
  }
  const SemVer full = Parse("10.20.30-rc.1+exp.sha.5114f85");
  EXPECT_EQ(full.major, 10u);
  EXPECT_EQ(full.minor, 20u);
  EXPECT_EQ(full.patch, 30u);
  // Identifiers stay text even when numeric: the 1 of "rc.1" is kept as "1".
  EXPECT_EQ(full.prerelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(full.build, (std::vector<std::string>{"exp", "sha", "5114f85"}));
}

TEST(SemVer, MalformedVersionsAreRefused) {
  // 18446744073709551616 is 2^64, one more than a 64-bit major number can hold, so it must be
  // refused rather than wrap to 0.
  for (const char* text : {"", "01.2.3", "1.02.3", "1.2.03", "1.2", "1.2.3.4", "dev", "v1.2.3", "1.2.3-",
                           "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", " 1.2.3",
                           "1.2.-3", "18446744073709551616.0.0", "1.2.3-+x"}) {
    auto version = ParseSemVer(text);
    EXPECT_FALSE(version.has_value()) << '"' << text << '"';
  }
  // Leading zeros are allowed in build metadata and inside alphanumeric identifiers.
  for (const char* text : {"1.2.3+001", "1.2.3-0a", "1.2.3--", "0.0.0"}) EXPECT_TRUE(ParseSemVer(text)) << text;
}

}  // namespace
}  // namespace farrowlink::util
