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

namespace farrowlink::receiver::listener {

const AuditSettings& AuditFromEnvironment() {
  static const AuditSettings settings = [] {
    AuditSettings read;
    if (const std::string destination = GetEnv("FARROWLINK_RECEIVER_AUDIT_LOG", ""); !destination.empty()) {
      auto log = audit::Log::Open(destination);
      if (!log) log::ProcessFatalf("audit log issue %v, for %s", log.error(), "FARROWLINK_RECEIVER_AUDIT_LOG");
      read.log = std::move(*log);
    }
    auto proxies = audit::ParseNetworks(GetEnv("FARROWLINK_RECEIVER_TRUSTED_PROXIES", ""));
    if (!proxies) log::ProcessFatalf("parseNetworks issue %v, for %s", proxies.error(), "FARROWLINK_RECEIVER_TRUSTED_PROXIES");
    read.trusted_proxies = std::move(*proxies);
    return read;
  }();
  return settings;
}

}  // namespace farrowlink::receiver::listener
