// printf-style formatting with the verbs our log formats use: %v (default form), %s, %d, %x,
// %t, %f/%g with precision, %q and %%. Arguments carry their kind, so a format never reads
// past what it was given: a missing argument prints "%!v(MISSING)" instead of undefined behaviour.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/base/error.h"

namespace farrowlink {

class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool };

  FormatArg(const char* text) : kind_(Kind::kText), text_(text ? text : "") {}
  FormatArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const Error& error) : kind_(Kind::kText), text_(error.text()) {}
  FormatArg(bool value) : kind_(Kind::kBool), unsigned_(value ? 1 : 0) {}
  template <std::signed_integral T>
  FormatArg(T value) : kind_(Kind::kSigned), signed_(value) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T value) : kind_(Kind::kUnsigned), unsigned_(value) {}
  template <std::floating_point T>
  FormatArg(T value) : kind_(Kind::kFloat), float_(static_cast<double>(value)) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t as_signed() const { return signed_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  double as_float() const { return float_; }
  bool as_bool() const { return unsigned_ != 0; }

  // The value in its default text form (what %v prints).
  std::string DefaultText() const;

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
};

std::string GoFormat(std::string_view format, std::span<const FormatArg> args);

// A number in its default text form: the shortest digits that read back to the same double,
// in exponent form when the decimal exponent is below -4 or at least 6 (1e+06, 1.5, 1e-05).
std::string ShortestFloatText(double value);

// Operands joined by single spaces, the way a "print line" of operands reads.
std::string JoinOperands(std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return GoFormat(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

}  // namespace farrowlink
