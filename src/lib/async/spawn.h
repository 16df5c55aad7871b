// The one completion handler for coroutines started on their own: an exception that escapes a
// task is logged with the task's context and goes no further, so the process keeps serving.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "lib/log/log.h"

namespace farrowlink::async {

// Use as the completion token of co_spawn: co_spawn(ex, Task(), LogEscaped("tcp listener 127.19.26.2:22")).
class LogEscaped {
 public:
  explicit LogEscaped(std::string context) : context_(std::move(context)) {}

  void operator()(std::exception_ptr error) const { Report(error); }
  template <class T>
  void operator()(std::exception_ptr error, const T&) const {
    Report(error);
  }

 private:
  void Report(std::exception_ptr error) const {
    if (!error) return;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::Structured(log::StructuredLevel::kError, "task ended by an exception",
                    {{"task", context_}, {"error", what}});
  }

  std::string context_;
};

}  // namespace farrowlink::async
