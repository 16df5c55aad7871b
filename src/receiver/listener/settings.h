// The receiver's server settings, read from the environment at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/error.h"

namespace farrowlink::receiver::listener {

struct Settings {
  std::int64_t Port = 0;
  std::int64_t ReadBufferSize = 0;  // request line plus headers, in bytes
  std::string Version;
};

class Configurator {
 public:
  virtual ~Configurator() = default;
  virtual Settings GetSettings() const = 0;
};

// Zero (or empty) values take the fallbacks: port 9997, buffer 8192, version "0.0.0".
std::unique_ptr<Configurator> NewConfigurator(std::int64_t port, std::int64_t read_buffer_size, std::string version);

// The variable's value when set (even empty), else the fallback.
std::string getEnv(const std::string& name, const std::string& fallback);

// getEnv read as a decimal integer; the error text says why it is not one.
Result<std::int64_t> ParseDecimal(const std::string& text);

// getEnv read as a decimal integer; a value that is not one ends the process with
// "parseNumber issue <reason>, for <name>".
std::int64_t getNumericalEnv(const std::string& name, const std::string& fallback);

}  // namespace farrowlink::receiver::listener
