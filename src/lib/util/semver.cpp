/*
 * Parses semantic version text and orders two parsed versions. ParseSemVer peels the text from the
 * back: build metadata, then pre-release, then the three core numbers; the first broken rule ends
 * it with an error that quotes the whole input. Compare relies on what the parser enforced, above
 * all that numeric identifiers have no leading zeros, so a SemVer filled in by hand must keep to
 * that too.
 */
#include "lib/util/semver.h"

#include <algorithm>
#include <limits>

namespace farrowlink::util {
namespace {

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIdentifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and empty text gives one empty part, which is
// how the callers' checks come to reject a stray dot or a bare "+". The parts point into text,
// which must outlive them.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

Error Invalid(std::string_view text, std::string_view why) {
  return Error("invalid semantic version \"" + std::string(text) + "\": " + std::string(why));
}

}  // namespace

Result<SemVer> ParseSemVer(std::string_view text) {
  std::string_view rest = text;
  SemVer version;

  // The build part must come off first, since it may hold dashes: in "1.0.0+a-b" the dash would
  // otherwise start a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : SplitDots(rest.substr(plus + 1))) {
      if (!IsIdentifier(id)) return Fail(Invalid(text, "empty or malformed build identifier"));
      version.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : SplitDots(rest.substr(dash + 1))) {
      if (!IsIdentifier(id)) return Fail(Invalid(text, "empty or malformed pre-release identifier"));
      // Refuses "01" but accepts "0" and "0a". Build identifiers are not held to this, as they are
      // never compared as numbers.
      if (IsDigits(id) && id.size() > 1 && id[0] == '0')
        return Fail(Invalid(text, "numeric pre-release identifier with a leading zero"));
      version.prerelease.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }

  const auto core = SplitDots(rest);
  if (core.size() != 3) return Fail(Invalid(text, "expected major.minor.patch"));
  std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view part = core[i];
    if (!IsDigits(part)) return Fail(Invalid(text, "version numbers must be decimal digits"));
    if (part.size() > 1 && part[0] == '0') return Fail(Invalid(text, "version number with a leading zero"));
    std::uint64_t value = 0;
    for (char c : part) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before the multiplication, which would wrap silently. With value
      // 1844674407370955161 a next digit of 5 still fits, giving exactly the maximum, while a 6
      // lowers the bound to 1844674407370955160 and fails.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        return Fail(Invalid(text, "version number too large"));
      value = value * 10 + digit;
    }
    *fields[i] = value;
  }
  return version;
}

std::strong_ordering Compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks every pre-release of the same core version.
  if (a.prerelease.empty() != b.prerelease.empty())
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t shared = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool x_numeric = IsDigits(x);
    const bool y_numeric = IsDigits(y);
    if (x_numeric && y_numeric) {
      // No leading zeros, so the longer digit string is the larger number; this never overflows.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      // At equal length, text order is numeric order: "12" ranks below "15". "9" against "10" was
      // already settled by length.
      if (auto c = x <=> y; c != 0) return c;
    } else if (x_numeric != y_numeric) {
      return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;  // ASCII order
    }
  }
  // Two releases also end here, both lists empty, and compare equal.
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace farrowlink::util
