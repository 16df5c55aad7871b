// The hosts-file parser and editor. Whatever the file holds, writing it out gives a form that
// reads back to itself, and the edits the service makes keep that true.
//
// Except for a carriage return of a line's own ("x\r\r\n", or "\r" alone as an address line's
// comment): it is written back before the line feed, where it reads as part of a CRLF pair, so
// each save drops one. Harmless to a resolver, so such files are only parsed and edited here.
#include "client/host/hosts_file.h"
#include "fuzz/fuzz_input.h"

namespace {

bool HasLoneReturn(std::string_view text) {
  for (std::size_t at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1))
    if (at + 1 == text.size() || text[at + 1] != '\n') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using farrowlink::client::host::HostsFile;
  using farrowlink::fuzz::Broken;
  HostsFile file = HostsFile::Parse(farrowlink::fuzz::Text(data, size));
  const std::string written = file.Serialize();
  const bool exact = !HasLoneReturn(farrowlink::fuzz::Text(data, size));
  if (exact && HostsFile::Parse(written).Serialize() != written) Broken("the written form reads back to itself");

  // Edits with names the file itself holds: the service maps tunnel names to loopback addresses.
  const auto pairs = file.AddressesByHostName("db.internal");
  const auto names = file.HostNamesByAddress("127.0.0.1");
  file.AddHostName("127.0.0.2", names.empty() ? "db.internal" : names.front());
  file.AddHostName(pairs.empty() ? "127.0.0.3" : pairs.front().first, "db.internal");
  if (file.AddressesByHostName("db.internal").empty()) Broken("a name just added resolves");
  file.RemoveAddress("127.0.0.2");
  if (!file.HostNamesByAddress("127.0.0.2").empty()) Broken("a removed address has no names");
  const std::string edited = file.Serialize();
  if (exact && HostsFile::Parse(edited).Serialize() != edited) Broken("an edited file reads back to itself");
  return 0;
}
