/*
 * Polls a condition against a steady-clock deadline and keeps the wording of the failure in one
 * function.
 */
#include "support/eventually.h"

#include <thread>

namespace farrowlink::testing {

::testing::AssertionResult NotWithin(std::chrono::milliseconds timeout, std::string_view what) {
  return ::testing::AssertionFailure() << what << " did not hold within " << timeout.count() << " ms";
}

::testing::AssertionResult Eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout,
                                      std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    // Tested only after a failed check, so check runs at least once even with a zero timeout, and
    // once more after the last sleep.
    if (std::chrono::steady_clock::now() >= deadline) return NotWithin(timeout, what);
    std::this_thread::sleep_for(kEventuallyInterval);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace farrowlink::testing
