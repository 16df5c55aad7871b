#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace farrowlink::receiver::config {

// Watches the file at path on a thread of its own and calls reload after the file is
// written, and also after it is replaced: editors that save by renaming a new file over the
// old one and symlink swaps (as Kubernetes does for mounted ConfigMaps) never write the
// watched file itself. The watch follows the file that the path names after a replacement,
// and after the file is deleted and created again (the kernel drops the watch then).
class Watcher {
 public:
  // The watches are in place before this returns, so no change made after a load that came
  // before it can slip past. When watching is impossible the failure is logged and nothing is
  // ever reloaded.
  // reload answers whether the file was taken; the receiver's reload counter counts both kinds.
  Watcher(std::string path, std::function<bool()> reload);
  // Stop.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Ends the thread and waits for it: a reload under way finishes first, none starts after.
  // Not from within reload.
  void Stop();

 private:
  class Watch;
  std::unique_ptr<Watch> watch_;
  std::thread thread_;
};

}  // namespace farrowlink::receiver::config
