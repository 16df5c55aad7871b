// StrSlice, the claim type that is a string or a list of strings (a token's "aud"): from JSON
// text, and from an already parsed value of either JSON flavour, which must agree.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "lib/util/strslice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace farrowlink::util;
  const std::string_view input = farrowlink::fuzz::Text(data, size);
  const auto decoded = DecodeStrSlice(input);
  const auto plain = nlohmann::json::parse(input, nullptr, false);
  const auto ordered = nlohmann::ordered_json::parse(input, nullptr, false);
  if (plain.is_discarded()) return 0;
  const auto from_plain = CoerceToStrArray(plain);
  const auto from_ordered = CoerceToStrArray(ordered);
  if (from_plain.has_value() != from_ordered.has_value() || (from_plain && *from_plain != *from_ordered))
    farrowlink::fuzz::Broken("both JSON flavours coerce alike");
  return 0;
}
