// Signing key loading: the bytes as a JWK Set (or single JWK) and as PEM, the two forms a key
// file or the provider's endpoint may hold.
#include "fuzz/fuzz_input.h"
#include "receiver/auth/jwks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace farrowlink::receiver::auth;
  const std::string_view input = farrowlink::fuzz::Text(data, size);
  for (const auto& keys : {ParseJwks(input), ParsePemKeys(input)}) {
    if (!keys) continue;
    if (keys->empty()) farrowlink::fuzz::Broken("a set that loads has keys");
    if (keys->Describe().size() != keys->size()) farrowlink::fuzz::Broken("every key is described");
  }
  return 0;
}
