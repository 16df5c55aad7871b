/*
 * Turns environment variables and address text into typed settings. The numeric and audit readers
 * end the process on a value they cannot use, so their callers handle no error; the two parsers
 * return the error and leave that choice to the caller. Numbers are looked up afresh on each call,
 * while the audit settings are kept after the first.
 */
#include "receiver/listener/settings.h"

#include <charconv>

#include "lib/base/env.h"
#include "lib/base/goformat.h"
#include "lib/log/log.h"

namespace farrowlink::receiver::listener {

std::string GetEnv(const char* name, const std::string& fallback) { return env::Lookup(name).value_or(fallback); }

Result<std::int64_t> ParseDecimal(const std::string& text) {
  if (const std::optional<std::int64_t> value = env::ParseInt(text)) return *value;
  // Not a number at all, or digits that do not fit: the two say different things.
  std::string_view digits = text;
  // One sign is dropped before the digit check: "-" leaves nothing and is a syntax error, while
  // "+99999999999999999999" leaves only digits and is out of range.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool well_formed = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!well_formed) return Fail(Sprintf("strconv.Atoi: parsing %q: invalid syntax", text));
  return Fail(Sprintf("strconv.Atoi: parsing %q: value out of range", text));
}

// The fallback takes the same parse as a set value, so it must be decimal text too.
std::int64_t GetNumericalEnv(const char* name, const std::string& fallback) {
  auto value = ParseDecimal(GetEnv(name, fallback));
  if (!value) log::ProcessFatalf("parseNumber issue %v, for %s", value.error(), name);
  return *value;
}

Result<asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text) {
  // The last colon splits, so "[::1]:9998" gives "[::1]" and "9998"; a bare "::1:9998" leaves
  // "::1", which the bracket check below refuses.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(Sprintf("%q is not ip:port", text));
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos)
    return Fail(Sprintf("%q: an IPv6 address is written in brackets", text));
  boost::system::error_code error;
  const asio::ip::address ip = asio::ip::make_address(std::string(host), error);
  if (error) return Fail(Sprintf("%q: %q is not an IP address", text, host));
  int number = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit, so "80x" parses as 80 and only the end-pointer test
  // rejects it. The range test keeps the cast below from truncating.
  if (port.empty() || parsed.ptr != port.data() + port.size() || parsed.ec != std::errc() || number < 1 ||
      number > 65535)
    return Fail(Sprintf("%q: the port is not a number from 1 to 65535", text));
  return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(number));
}

}  // namespace farrowlink::receiver::listener

namespace farrowlink::receiver::listener {

const AuditSettings& AuditFromEnvironment() {
  // Initialised once even when threads race to the first call; the returned reference stays valid
  // until static destruction.
  static const AuditSettings settings = [] {
    AuditSettings read;
    if (const std::string destination = GetEnv("FARROWLINK_RECEIVER_AUDIT_LOG", ""); !destination.empty()) {
      auto log = audit::Log::Open(destination);
      if (!log) log::ProcessFatalf("audit log issue %v, for %s", log.error(), "FARROWLINK_RECEIVER_AUDIT_LOG");
      read.log = std::move(*log);
    }
    // Parsed even without an audit log, so a bad list still ends the process.
    auto proxies = audit::ParseNetworks(GetEnv("FARROWLINK_RECEIVER_TRUSTED_PROXIES", ""));
    if (!proxies) log::ProcessFatalf("parseNetworks issue %v, for %s", proxies.error(), "FARROWLINK_RECEIVER_TRUSTED_PROXIES");
    read.trusted_proxies = std::move(*proxies);
    return read;
  }();
  return settings;
}

}  // namespace farrowlink::receiver::listener
