/*
 * Mounts a 64 KiB tmpfs over a temporary directory, fills it on request, and detaches it before
 * the directory member is destroyed.
 */
#include "support/full_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace farrowlink::testing {

FullDisk::FullDisk() {
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64k") != 0)
    throw std::runtime_error(std::string("mount tmpfs: ") + std::strerror(errno));
}

// MNT_DETACH lets the unmount go through even while a file on it is still open.
FullDisk::~FullDisk() { ::umount2(dir_.path().c_str(), MNT_DETACH); }

void FullDisk::Fill() {
  const int fd = ::open((dir_.path() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(4096, 'f');
  // Stops at the first write that adds nothing, as when space runs out; at most 16 blocks of 4096
  // bytes fit.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

std::size_t FullDisk::Files() const {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()), {}));
}

}  // namespace farrowlink::testing
