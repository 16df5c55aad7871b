// The error value every fallible operation returns: a fixed text, optionally wrapped as
// "prefix: inner" so the inner text stays visible to callers and logs.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace farrowlink {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // "prefix: inner", the wrapping every layer uses when it passes a failure up.
  static Error Wrap(std::string_view prefix, const Error& inner) {
    std::string text(prefix);
    text += ": ";
    text += inner.text_;
    return Error(std::move(text));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

// Success of an operation that yields nothing.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace farrowlink
