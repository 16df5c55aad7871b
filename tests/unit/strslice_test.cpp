/*
 * Checks decoding of a JSON value that may be either one string or an array of strings, and the
 * exact error text for everything else. Valid JSON of the wrong shape is quoted back in the error,
 * while text that is not JSON gets a different, two-line message.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/util/strslice.h"

namespace farrowlink::util {
namespace {

TEST(StrSlice, StringsAndArraysOfStringsDecode) {
  struct Case {
    const char* json;
    StrSlice want;
  } cases[] = {
      {R"("api")", {"api"}},
      {R"(["api", "web", ""])", {"api", "web", ""}},
      {R"([])", {}},
      {R"( "x" )", {"x"}},
  };
  for (const auto& c : cases) {
    auto got = DecodeStrSlice(c.json);
    // ASSERT rather than EXPECT, because *got below may not be read when decoding failed.
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

// Numbers are shown as floating point, whatever their JSON spelling: 1000000 becomes 1e+06, while
// 123456 stays as it is. One wrong element makes the whole array fail, and the whole array is
// shown.
TEST(StrSlice, OtherValuesFailWithTheValueInItsDefaultForm) {
  const std::string prefix = "could not parse data as a string or a string slice: ";
  struct Case {
    const char *json, *shown;
  } cases[] = {
      {"5", "5"},
      {"1.5", "1.5"},
      {"-0.25", "-0.25"},
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"0.00001", "1e-05"},
      {"12345678901234567890", "1.2345678901234567e+19"},
      {"true", "true"},
      {"null", "<nil>"},
      {R"({"b": 2, "a": "x"})", "map[a:x b:2]"},
      {R"(["a", 1])", "[a 1]"},
      {R"(["a", null, [true], {}])", "[a <nil> [true] map[]]"},
  };
  for (const auto& c : cases) {
    auto got = DecodeStrSlice(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().text(), prefix + c.shown) << c.json;
    // The same error from an already decoded value, in either key order flavour.
    EXPECT_EQ(CoerceToStrArray(nlohmann::json::parse(c.json)).error().text(), prefix + c.shown);
    // ordered_json keeps "b" before "a" as written, so "map[a:x b:2]" here proves that the keys
    // are sorted when printed.
    EXPECT_EQ(CoerceToStrArray(nlohmann::ordered_json::parse(c.json)).error().text(), prefix + c.shown);
  }
}

TEST(StrSlice, TextThatIsNotJsonFailsWithTwoLines) {
  for (const char* text : {"", "aud", R"(["a",)", R"("a" "b")"}) {
    auto got = DecodeStrSlice(text);
    ASSERT_FALSE(got.has_value()) << text;
    const std::string& message = got.error().text();
    EXPECT_TRUE(message.starts_with("StrSlice.UnmarshalJSON could not parse input as JSON\nJSON parse error: "))
        << message;
    // The parser's own wording is not pinned down, only that some text follows the prefix.
    EXPECT_GT(message.size(), std::string_view("StrSlice.UnmarshalJSON could not parse input as JSON\nJSON parse error: ").size())
        << "the parser's message follows";
  }
}

}  // namespace
}  // namespace farrowlink::util
