// How a moment reads in logs, records and answers: RFC 3339 in UTC, "2026-12-16T15:04:05Z", or
// with milliseconds "2026-12-16T15:04:05.123Z".
#pragma once

#include <chrono>
#include <string>

namespace farrowlink {

enum class TimePrecision { kSeconds, kMilliseconds };

std::string UtcText(std::chrono::system_clock::time_point when, TimePrecision precision = TimePrecision::kMilliseconds);

}  // namespace farrowlink
