// Test support: loop-back aliases kept in a set instead of on the interface, for tests that run
// the client service in process (127.0.0.0/8 reaches lo without them).
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "client/host/alias.h"

namespace farrowlink::testing {

struct RecordingAliaser : client::host::Aliaser {
  std::shared_ptr<std::set<std::string>> aliases = std::make_shared<std::set<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  bool Add(std::string_view address) override {
    std::lock_guard lock(*mutex);
    aliases->insert(std::string(address));
    return true;
  }
  bool Exists(std::string_view address) override {
    std::lock_guard lock(*mutex);
    return aliases->contains(std::string(address));
  }
  bool Remove(std::string_view address) override {
    std::lock_guard lock(*mutex);
    return aliases->erase(std::string(address)) > 0;
  }
};

}  // namespace farrowlink::testing
