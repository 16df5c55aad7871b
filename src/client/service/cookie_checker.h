// Checks, once a minute, that every logged-in profile's receiver still takes its login, and
// logs out (closes with all its tunnels) every profile whose receiver no longer does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/endpoints/endpoints.h"

namespace farrowlink::client::service {

struct CookieCheckOptions {
  std::chrono::milliseconds interval{60'000};       // from the end of one pass to the next
  std::chrono::milliseconds request_timeout{10'000};  // per check: one dead receiver holds up no other
};

// One check of one profile. True when the receiver's ping route answers 200 with "pong" in the
// body; redirects are not followed (a login front's redirect to its login page is a refusal).
// Blocks for at most the timeout.
enum class CheckResult { kValid, kInvalid, kNoLogin, kFailed };
CheckResult CheckProfile(endpoints::Services& services, const profiles::ProfilePtr& profile,
                         std::chrono::milliseconds timeout);

class CookieChecker {
 public:
  // Starts the check loop on a thread of its own; the first pass runs at once.
  CookieChecker(endpoints::Services& services, CookieCheckOptions options = {});
  // Ends the loop (a pass under way finishes its current check first) and joins the thread.
  ~CookieChecker();
  CookieChecker(const CookieChecker&) = delete;
  CookieChecker& operator=(const CookieChecker&) = delete;

  // One pass over the active profiles, on the caller's thread.
  void RunPass();

 private:
  void Loop();

  endpoints::Services& services_;
  const CookieCheckOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace farrowlink::client::service
