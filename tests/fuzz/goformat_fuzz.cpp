// The Go-style formatter behind every log line: the input up to its first NUL is the format,
// the bytes after it make the arguments (a kind byte, then the value: text with a length byte,
// 8-byte integers, doubles, bools), so verbs meet arguments of every kind and count.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/goformat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using farrowlink::FormatArg;
  const std::string_view input = farrowlink::fuzz::Text(data, size);
  const std::size_t split = input.find('\0');
  const std::string_view format = input.substr(0, split);
  std::string_view rest = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  std::vector<std::string> texts;  // the text arguments point into these
  texts.reserve(rest.size());
  std::vector<FormatArg> args;
  auto take = [&rest](std::size_t n) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, rest.data(), std::min(n, rest.size()));
    rest.remove_prefix(std::min(n, rest.size()));
    return bits;
  };
  while (!rest.empty() && args.size() < 16) {
    const auto kind = static_cast<std::uint8_t>(take(1));
    switch (kind % 5) {
      case 0: {
        const std::size_t wanted = take(1);  // before rest.size(): taking shortens rest
        const std::size_t length = std::min(wanted, rest.size());
        texts.emplace_back(rest.substr(0, length));
        rest.remove_prefix(length);
        args.emplace_back(texts.back());
        break;
      }
      case 1: args.emplace_back(static_cast<std::int64_t>(take(8))); break;
      case 2: args.emplace_back(take(8)); break;
      case 3: {
        const std::uint64_t bits = take(8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        args.emplace_back(value);
        (void)farrowlink::ShortestFloatText(value);
        break;
      }
      case 4: args.emplace_back(static_cast<bool>(take(1) & 1)); break;
    }
  }
  (void)farrowlink::GoFormat(format, args);
  (void)farrowlink::JoinOperands(args);
  return 0;
}
