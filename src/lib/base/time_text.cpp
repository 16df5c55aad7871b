/*
 * Writes a time point as UTC text by cutting it to milliseconds, taking the calendar fields from
 * the whole seconds and, when asked, appending the rest as three digits.
 */
#include "lib/base/time_text.h"

#include <cstdio>
#include <ctime>

namespace farrowlink {

std::string UtcText(std::chrono::system_clock::time_point when, TimePrecision precision) {
  // floor rounds down before 1970 too: -1 ms becomes second -1 with fraction 999, so the fraction
  // is never negative.
  const auto since_epoch = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch());
  const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const std::time_t seconds = static_cast<std::time_t>(whole_seconds.count());
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[48];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  if (precision == TimePrecision::kMilliseconds) {
    const int fraction = static_cast<int>((since_epoch - whole_seconds).count());
    n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, ".%03d", fraction));
  }
  text[n++] = 'Z';
  return std::string(text, n);
}

}  // namespace farrowlink
