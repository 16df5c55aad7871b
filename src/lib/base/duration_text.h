// How a length of time reads in errors and logs: "300ms" below a second, seconds with only the
// digits they need from there on ("1s", "1.5s", "60s"), and "0s" for none.
#pragma once

#include <chrono>
#include <string>

namespace farrowlink {

std::string DurationText(std::chrono::milliseconds duration);

}  // namespace farrowlink
