// Test support: waiting, with a deadline, for something that another thread or process brings
// about (a file filled, a count reached, a profile logged out) where there is nothing to block on.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

namespace farrowlink::testing {

// Asks check again until it holds or the timeout passes. The result converts to bool; inside
// EXPECT_TRUE / ASSERT_TRUE a failure says what was awaited and for how long. The pace of the
// polling only bounds how late the test notices; it never decides an outcome.
::testing::AssertionResult Eventually(const std::function<bool()>& check,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                      std::string_view what = "the condition");

// The failure Eventually reports, for the awaitable form (support/async_net.h) to say the same.
::testing::AssertionResult NotWithin(std::chrono::milliseconds timeout, std::string_view what);

// How often both forms ask again.
inline constexpr std::chrono::milliseconds kEventuallyInterval{10};

}  // namespace farrowlink::testing
