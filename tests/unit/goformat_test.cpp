/*
 * Compares Sprintf's output with the exact text wanted, one table row per format call. Beside
 * ordinary verbs the rows cover missing arguments, extra arguments and an unusable width, and
 * there the complaint is expected inside the returned text, not as a separate failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/base/goformat.h"

namespace farrowlink {
namespace {

TEST(GoFormat, VerbsPrintTheirArgumentsLikeTheLogFormatsExpect) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    // got is formatted while the table is being built, so a row that crashes stops the test before
    // the first comparison.
    std::string got, want;
  } cases[] = {
      {Sprintf("%s-%s-%s", "linux", "amd64", "v0.5.9"), "linux-amd64-v0.5.9"},
      {Sprintf("%s:%v", "db.internal", 5432), "db.internal:5432"},
      {Sprintf("%d bytes", static_cast<std::size_t>(32768)), "32768 bytes"},
      {Sprintf("%x", std::string("ab\n")), "61620a"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("(Compressed: %t)", false), "(Compressed: false)"},
      {Sprintf("%.1f%% of original", 12.345), "12.3% of original"},
      {Sprintf("%.2fms/KB", inf), "+Infms/KB"},
      {Sprintf("%.2f", std::nan("")), "NaN"},
      {Sprintf("%q", "a \"b\""), "\"a \\\"b\\\"\""},
      {Sprintf("%5d|%-3s|", 42, "x"), "   42|x  |"},
      {Sprintf("%v and %v"), "%!v(MISSING) and %!v(MISSING)"},
      {Sprintf("done", 1), "done%!(EXTRA 1)"},
      {Sprintf("%v", Error("wrapped: inner")), "wrapped: inner"},
      {Sprintf("%v %v %v", 1e6, 1.5, 0.00001), "1e+06 1.5 1e-05"},
      {Sprintf("%99999999999d|%.9999999999f", 1, 2.0), "%!(NOVERB)%!(EXTRA 1, 2)"},  // a runaway width
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace farrowlink
