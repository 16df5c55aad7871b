// Reading JSON into fields the way Go's encoding/json does, for every decoder of the project:
// object keys match field names without regard to letter case (ASCII), the last matching key
// wins, unknown keys are ignored, a null leaves a scalar as it was and empties a list, and a
// value of the wrong type is reported as "json: cannot unmarshal string into field
// Token.exp of type int64".
//
// One decoder, two ways to meet a wrong type:
//   kStrict   the first one fails the decode; callers stop there and apply nothing,
//   kLenient  the field keeps its value, decoding goes on, and the first failure is reported
//             at the end (a configuration file with one wrong field still loads the others).
//
// Usage:
//   json::Decoder<nlohmann::ordered_json> decoder({.mode = json::Mode::kStrict});
//   decoder.Fields(object, {"exp", "sub"}, [&](std::string_view name, const auto& value) {
//     if (name == "exp") decoder.Integer(value, "Token.exp", token.exp);
//     else decoder.Text(value, "Token.sub", token.sub);
//   });
//   if (Status status = decoder.Finish(); !status) ...
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/error.h"

namespace farrowlink::json {

enum class Mode { kStrict, kLenient };

struct Options {
  Mode mode = Mode::kStrict;
  // Whether a type error names the kind of value it found ("cannot unmarshal number 1.5 into
  // field ..."); the control API's errors never did ("cannot unmarshal into field ...").
  bool name_found_kind = true;
  // Whether a null inside a list of texts reads as "" (Go's rule) or is a type error (the
  // control API's rule).
  bool null_text_in_list = true;
  // Whether keys must equal field names exactly. Security claims are read this way: a
  // differently cased duplicate ("REALM_ACCESS" beside "realm_access") must not win.
  bool exact_names = false;
};

// Whether an object key names a field: equal without regard to ASCII letter case.
[[nodiscard]] bool KeyIs(std::string_view key, std::string_view name);

// The message of a parse failure without nlohmann's "[json.exception.parse_error.101] " prefix.
[[nodiscard]] std::string ParseErrorText(std::string_view what);

template <class Json>
class Decoder {
 public:
  explicit Decoder(Options options = {}) : options_(options) {}

  // Each reader stores value into out when it has the right type; null leaves out as it was
  // (a list: empties it). Returns false once the decode has failed (strict) so callers can stop.
  bool Text(const Json& value, std::string_view field, std::string& out);
  bool Integer(const Json& value, std::string_view field, std::int64_t& out);  // whole and within int64
  bool Boolean(const Json& value, std::string_view field, bool& out);
  bool Texts(const Json& value, std::string_view field, std::optional<std::vector<std::string>>& out);

  // Records that value is not of `type` for field; the first error is the one reported.
  bool TypeError(const Json& value, std::string_view field, std::string_view type);
  // Records a failure found by the caller (a nested decode, a custom rule).
  bool Failure(Error error);

  // False once a strict decode has failed: nothing more is read.
  [[nodiscard]] bool Going() const { return options_.mode == Mode::kLenient || !error_; }

  // Calls visit(name, value) for every key of object that names one of names (the name as
  // written in names), in document order, while the decode is going.
  template <class Visit>
  void Fields(const Json& object, std::initializer_list<std::string_view> names, Visit&& visit) {
    for (const auto& [key, value] : object.items()) {
      if (!Going()) return;
      for (std::string_view name : names)
        if (options_.exact_names ? key == name : KeyIs(key, name)) {
          visit(name, value);
          break;
        }
    }
  }

  // The first failure, if any.
  [[nodiscard]] Status Finish() const;
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

 private:
  Options options_;
  std::optional<Error> error_;
};

extern template class Decoder<nlohmann::json>;
extern template class Decoder<nlohmann::ordered_json>;

}  // namespace farrowlink::json
