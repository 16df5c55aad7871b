// Semantic version parsing and precedence: two versions, one per line. Precedence must be a
// consistent order: reflexive, antisymmetric, and blind to build metadata.
#include "fuzz/fuzz_input.h"
#include "lib/util/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace farrowlink::util;
  using farrowlink::fuzz::Broken;
  const std::string_view input = farrowlink::fuzz::Text(data, size);
  const std::size_t split = input.find('\n');
  const auto a = ParseSemVer(input.substr(0, split));
  const auto b = ParseSemVer(split == std::string_view::npos ? input : input.substr(split + 1));
  if (!a || !b) return 0;
  if (Compare(*a, *a) != std::strong_ordering::equal) Broken("a version equals itself");
  const auto ab = Compare(*a, *b), ba = Compare(*b, *a);
  if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) Broken("precedence is antisymmetric");
  SemVer stripped = *a;
  stripped.build.clear();
  if (Compare(stripped, *b) != ab) Broken("build metadata never affects precedence");
  return 0;
}
