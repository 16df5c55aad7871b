// Opening a URL in the user's browser, for the login hand-off of `profile get`.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace farrowlink::cli {

// A launcher normally hands the URL to a running browser and returns at once; one that runs on
// (a browser started by its own command) is left running after this long and the caller goes on.
inline constexpr std::chrono::seconds kBrowserLaunchWait{30};

// The program that opens URLs: $BROWSER when set and not empty, else "open" on macOS and
// "xdg-open" elsewhere.
std::string BrowserProgram();

// Runs BrowserProgram() with the URL as its one argument (no shell in between). When it cannot
// be run or reports failure, prints "Error opening browser: %v" and returns: the caller goes on.
void OpenBrowser(std::string_view url);

}  // namespace farrowlink::cli
