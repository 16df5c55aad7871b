#include <gtest/gtest.h>

#include "lib/base/time_text.h"

namespace farrowlink {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

TEST(UtcText, ReadsAsRfc3339InUtcToTheMillisecondOrSecond) {
  struct Case {
    SystemClock::time_point when;
    TimePrecision precision;
    const char* text;
  } cases[] = {
      {SystemClock::time_point(), TimePrecision::kMilliseconds, "1970-01-01T00:00:00.000Z"},
      {SystemClock::time_point(1'797'433'045'123ms), TimePrecision::kMilliseconds, "2026-12-16T14:57:25.123Z"},
      {SystemClock::time_point(1'797'433'045'123ms), TimePrecision::kSeconds, "2026-12-16T14:57:25Z"},
      // Below a millisecond is cut, never rounded up into the next second.
      {SystemClock::time_point(1'797'433'045'999'999us), TimePrecision::kMilliseconds, "2026-12-16T14:57:25.999Z"},
      // Before 1970 the fraction still counts forward from the whole second.
      {SystemClock::time_point(-1ms), TimePrecision::kMilliseconds, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(UtcText(c.when, c.precision), c.text);
}

}  // namespace
}  // namespace farrowlink
