// The client service's control channel, from sealed bytes to the request its router sees:
// the length check, open (unseal) under the channel key, HTTP parse and the internal form.
// The first byte chooses: bit 0 clear, the rest is a sealed message as received; bit 0 set, the
// rest is a plaintext request this target seals first, so mutations reach the parser.
#include "client/control/channel.h"
#include "client/control/machine_id.h"
#include "client/control/server.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace farrowlink::client::control;
  // The seeds are sealed for this identifier (make-seeds.mjs).
  static const bool keyed = (SetMachineIdentifierForTesting("farrowlink-fuzz-machine"), true);
  (void)keyed;
  if (size == 0) return 0;
  const std::string_view rest = farrowlink::fuzz::Text(data + 1, size - 1);

  std::string sealed(rest);
  if (data[0] & 1) {
    auto made = Encrypt(rest);
    if (!made || made->size() != rest.size() + kSealOverhead) farrowlink::fuzz::Broken("any plaintext seals");
    sealed = std::move(*made);
  }
  if (sealed.size() < kSealOverhead) return 0;
  auto opened = Decrypt(sealed);
  if ((data[0] & 1) && (!opened || *opened != rest)) farrowlink::fuzz::Broken("a sealed request opens to itself");
  if (!opened) return 0;
  auto parsed = ParseRequest(*opened);
  if (!parsed) return 0;
  (void)InternalRequest(std::move(*parsed));
  return 0;
}
