#include "lib/base/duration_text.h"

#include <gtest/gtest.h>

namespace farrowlink {
namespace {

using std::chrono::milliseconds;

// The texts deadlines print in errors and logs ("deadline of 30s exceeded", "not received
// within 300ms"): the same value must read the same wherever it is shown.
TEST(DurationText, ReadsAsMillisecondsBelowASecondAndAsSecondsFromThere) {
  const struct {
    milliseconds duration;
    const char* want;
  } cases[] = {
      {milliseconds(0), "0s"},         {milliseconds(1), "1ms"},           {milliseconds(300), "300ms"},
      {milliseconds(999), "999ms"},    {milliseconds(1000), "1s"},         {milliseconds(1500), "1.5s"},
      {milliseconds(1050), "1.05s"},   {milliseconds(1001), "1.001s"},     {milliseconds(60'000), "60s"},
      {milliseconds(-250), "-250ms"},  {milliseconds(3'600'000'000), "3600000s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.duration), c.want) << c.duration.count() << "ms";
}

}  // namespace
}  // namespace farrowlink
