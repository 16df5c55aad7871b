/*
 * Tests whether the logins of active profiles still work by requesting /ping from each receiver,
 * and closes a profile whose receiver gives the wrong answer. A background thread runs a pass over
 * the registry, sleeps for the interval and repeats until the destructor stops it. The checker's
 * own mutex guards only the stop flag; profile fields are read under the registry lock.
 */
#include "client/service/cookie_checker.h"

#include <string>

#include "client/profiles/naming.h"
#include "lib/http/client.h"
#include "lib/log/log.h"

namespace farrowlink::client::service {

CheckResult CheckProfile(endpoints::Services& services, const profiles::ProfilePtr& profile,
                         std::chrono::milliseconds timeout) {
  std::string hash, hostname;
  log::AttrList attrs;
  {
    // Copies what the request needs, then unlocks: the login lookup below takes the same lock
    // itself, and it must not be held during network traffic.
    auto lock = services.registry.Lock();
    hash = profile->Hash;
    hostname = profile->Hostname;
    attrs = profile->LogAttrs();
  }
  auto login = services.registry.GetInternalProfileFromHash(hash);
  if (!login) {
    log::PrintLine("Error getting internal profile:", login.error());
    return CheckResult::kNoLogin;
  }

  http::ClientRequest request;
  request.url = std::string(profiles::GetHttpProtocol(login->ServiceAllowInsecureEndpoints)) + "://" + hostname + "/ping";
  // A bearer login is checked the way it is presented everywhere else: a login front would
  // refuse it as a cookie with no name.
  request.headers = login->LoginHeaders();
  // A redirect, say to a login page, thus counts as an invalid login instead of being followed to
  // a page that answers 200.
  request.follow_redirects = false;
  request.timeout = timeout;
  request.connect_timeout = std::min(timeout, request.connect_timeout);
  auto response = http::Send(request);
  if (!response) {
    log::PrintLine("Error sending cookie check request:", response.error());
    // No answer says nothing about the login, so the profile stays open and a later pass tries
    // again.
    return CheckResult::kFailed;
  }
  if (response->status == 200 && response->body.find("pong") != std::string::npos) {
    log::Structured(log::StructuredLevel::kInfo, "Cookie is valid.", attrs);
    return CheckResult::kValid;
  }
  log::Structured(log::StructuredLevel::kInfo, "Cookie is not valid. Disconnecting profile and all connected Tunnels.",
                  attrs);
  endpoints::CloseProfileAndTunnels(services, profile);
  return CheckResult::kInvalid;
}

CookieChecker::CookieChecker(endpoints::Services& services, CookieCheckOptions options)
    : services_(services), options_(options), thread_([this] { Loop(); }) {}

CookieChecker::~CookieChecker() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that Loop cannot miss the wake-up between testing the flag and going
    // to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CookieChecker::RunPass() {
  for (const profiles::ProfilePtr& profile : services_.registry.AllProfiles()) {
    {
      // Tested before each profile, so the destructor's join waits for at most the check in
      // progress.
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    bool active;
    {
      auto lock = services_.registry.Lock();
      active = profile->Active;
    }
    if (active) (void)CheckProfile(services_, profile, options_.request_timeout);
  }
}

void CookieChecker::Loop() {
  for (;;) {
    RunPass();
    std::unique_lock lock(mutex_);
    // The interval counts from the end of a pass, and the first pass runs at once. True means
    // stopping; a timeout gives false and starts the next pass.
    if (wake_.wait_for(lock, options_.interval, [this] { return stopping_; })) return;
  }
}

}  // namespace farrowlink::client::service
