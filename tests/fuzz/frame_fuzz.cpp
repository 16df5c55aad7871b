// Opening a tunnel frame, the way a relay turns each websocket message into bytes for its
// target: the self-contained Decrypt, and the relay's step (length check, FrameOpener, then
// gzip decompression when the tunnel compresses). The first byte chooses:
//   bit 0 clear  the rest is a frame as received, under the fixed key below;
//   bit 0 set    the rest is a payload this target seals first, so that mutations reach the
//                decompression behind a tag that verifies;
//   bit 1        whether the tunnel compresses.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/compress/compress.h"
#include "lib/flow/relay_common.h"
#include "lib/log/log.h"
#include "lib/pqc/frame.h"

namespace {

using namespace farrowlink;

// The seeds are sealed under this key too (make-seeds.mjs). Only test frames use it.
constexpr std::array<std::uint8_t, pqc::kKeySize> kKey = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

struct Ciphers {
  pqc::FrameSealer sealer;
  pqc::FrameOpener opener;
};

Ciphers& ciphers() {
  static Ciphers* instance = [] {
    fuzz::SilenceStandardOutput();
    log::SetLogLevel(log::kError);
    auto made = flow::CiphersFor(kKey);
    if (!made) fuzz::Broken("the frame ciphers are made");
    return new Ciphers{std::move(made->sealer), std::move(made->opener)};
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Ciphers& c = ciphers();
  const bool seal = data[0] & 1, compressed = data[0] & 2;
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  std::vector<std::uint8_t> frame;
  if (seal) {
    frame.resize(rest.size() + pqc::kFrameOverhead);
    if (auto n = c.sealer.Seal(rest, frame); !n || *n != frame.size()) fuzz::Broken("any payload seals");
  } else {
    frame.assign(rest.begin(), rest.end());
  }

  const auto whole = pqc::Decrypt(kKey, frame);
  if (seal && (!whole || !std::equal(whole->begin(), whole->end(), rest.begin(), rest.end())))
    fuzz::Broken("a sealed payload opens to itself");

  // The relay's step for one binary message.
  if (frame.size() < pqc::kNonceSize) return 0;
  std::vector<std::uint8_t> opened, decompressed;
  const auto plain = flow::OpenFrame(c.opener, frame, opened);
  if (plain.has_value() != whole.has_value()) fuzz::Broken("the relay opens what Decrypt opens");
  if (!plain) return 0;
  (void)compress::DecompressData(*plain, compressed, decompressed);
  return 0;
}
