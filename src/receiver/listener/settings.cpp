#include "receiver/listener/settings.h"

#include "lib/base/env.h"
#include "lib/base/goformat.h"
#include "lib/log/log.h"

namespace farrowlink::receiver::listener {

std::string GetEnv(const char* name, const std::string& fallback) { return env::Lookup(name).value_or(fallback); }

Result<std::int64_t> ParseDecimal(const std::string& text) {
  if (const std::optional<std::int64_t> value = env::ParseInt(text)) return *value;
  // Not a number at all, or digits that do not fit: the two say different things.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool well_formed = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!well_formed) return Fail(Sprintf("strconv.Atoi: parsing %q: invalid syntax", text));
  return Fail(Sprintf("strconv.Atoi: parsing %q: value out of range", text));
}

std::int64_t GetNumericalEnv(const char* name, const std::string& fallback) {
  auto value = ParseDecimal(GetEnv(name, fallback));
  if (!value) log::ProcessFatalf("parseNumber issue %v, for %s", value.error(), name);
  return *value;
}

}  // namespace farrowlink::receiver::listener
