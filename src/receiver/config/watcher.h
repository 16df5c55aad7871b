#pragma once

#include <functional>
#include <string>

namespace farrowlink::receiver::config {

// Watches the file at path on a thread of its own and calls reload after the file is
// written, and also after it is replaced: editors that save by renaming a new file over the
// old one and symlink swaps (as Kubernetes does for mounted ConfigMaps) never write the
// watched file itself. The watch follows the file that the path names after a replacement,
// and after the file is deleted and created again (the kernel drops the watch then).
void StartWatcher(std::string path, std::function<void()> reload);

}  // namespace farrowlink::receiver::config
