/*
 * Chooses the launcher for a URL from the environment or the platform, runs it with a bounded
 * wait, and logs a failure instead of returning it to the caller.
 */
#include "cli/browser.h"

#include "lib/base/env.h"
#include "lib/build/build.h"
#include "lib/log/log.h"
#include "lib/process/child.h"

namespace farrowlink::cli {

std::string BrowserProgram() {
  if (auto chosen = env::Lookup("BROWSER"); chosen && !chosen->empty()) return *chosen;
  return build::OperatingSystemName() == "darwin" ? "open" : "xdg-open";
}

void OpenBrowser(std::string_view url) {
  const Status opened = process::StartAndWait(BrowserProgram(), {std::string(url)}, kBrowserLaunchWait);
  if (!opened) log::Printf("Error opening browser: %v", opened.error());
}

}  // namespace farrowlink::cli
