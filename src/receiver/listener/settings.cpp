#include "receiver/listener/settings.h"

#include <charconv>
#include <cstdlib>

#include "lib/base/goformat.h"
#include "lib/log/log.h"

namespace farrowlink::receiver::listener {
namespace {

class defaultConfigurator final : public Configurator {
 public:
  explicit defaultConfigurator(Settings settings) : settings(std::move(settings)) {}
  Settings GetSettings() const override { return settings; }

 private:
  Settings settings;
};

}  // namespace

std::unique_ptr<Configurator> NewConfigurator(std::int64_t port, std::int64_t read_buffer_size, std::string version) {
  Settings settings;
  settings.Port = port == 0 ? 9997 : port;
  settings.ReadBufferSize = read_buffer_size == 0 ? 8192 : read_buffer_size;
  settings.Version = version.empty() ? "0.0.0" : std::move(version);
  return std::make_unique<defaultConfigurator>(std::move(settings));
}

std::string getEnv(const std::string& name, const std::string& fallback) {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : fallback;
}

Result<std::int64_t> ParseDecimal(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool well_formed =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!well_formed) return Fail(Sprintf("strconv.Atoi: parsing %q: invalid syntax", text));
  std::int64_t value = 0;
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return Fail(Sprintf("strconv.Atoi: parsing %q: value out of range", text));
  return value;
}

std::int64_t getNumericalEnv(const std::string& name, const std::string& fallback) {
  auto value = ParseDecimal(getEnv(name, fallback));
  if (!value) log::ProcessFatalf("parseNumber issue %v, for %s", value.error(), name);
  return *value;
}

}  // namespace farrowlink::receiver::listener
