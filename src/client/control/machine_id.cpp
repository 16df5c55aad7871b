#include "client/control/machine_id.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <vector>

#include "lib/process/child.h"

namespace farrowlink::client::control {
namespace {

struct Identifier {
  std::mutex lock;  // written at start-up (and by tests); read by every seal and open
  std::string text;
  std::once_flag read;
};

Identifier& identifier() {
  static Identifier instance;
  return instance;
}

void RemoveAll(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// The platform UUID of a Mac, as ioreg reports it; its quotes and line end are cleaned off.
// Compiled everywhere so that every build checks it, used on macOS only.
[[maybe_unused]] std::string ReadFromIoreg() {
  static const std::vector<std::string> kArgs = {
      "-c", "ioreg -rd1 -c IOPlatformExpertDevice | grep IOPlatformUUID | awk '{print $3}'"};
  // ioreg answers at once; the bound only keeps a hung tool from stalling every start-up.
  process::Outcome outcome = process::Run("sh", kArgs, std::chrono::seconds(10));
  if (!outcome.status) return {};
  return CleanMachineIdentifier(outcome.out);
}

[[maybe_unused]] std::string ReadFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  // The file holds 33 bytes; a bound keeps a strange mount from filling memory.
  std::string text(256, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

std::string ReadFromPlatform() {
#ifdef __APPLE__
  return ReadFromIoreg();
#else
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string text = CleanMachineIdentifier(ReadFile(path));
    if (!text.empty()) return text;
  }
  return {};
#endif
}

}  // namespace

std::string CleanMachineIdentifier(std::string_view raw) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = raw.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  std::string text(raw.substr(first, raw.find_last_not_of(kSpace) - first + 1));
  for (std::string_view what : {"\r", "\n", "\"", "UUID="}) RemoveAll(text, what);
  return text;
}

void ReadMachineIdentifierOnce() {
  Identifier& id = identifier();
  std::call_once(id.read, [&id] {
    std::string text = ReadFromPlatform();
    std::lock_guard guard(id.lock);
    id.text = std::move(text);
  });
}

std::string MachineIdentifier() {
  Identifier& id = identifier();
  std::lock_guard guard(id.lock);
  return id.text;
}

void SetMachineIdentifierForTesting(std::string identifier_text) {
  Identifier& id = identifier();
  std::lock_guard guard(id.lock);
  id.text = std::move(identifier_text);
}

}  // namespace farrowlink::client::control
