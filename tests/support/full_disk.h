// Test support: a small file system of a test's own, for what a full disk does to the files on
// it. Needs a private mount namespace (support/netns.h).
#pragma once

#include <cstddef>
#include <string>

#include "support/process.h"

namespace farrowlink::testing {

// A 64 KiB tmpfs, filled up to its last block on request.
class FullDisk {
 public:
  FullDisk();
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string Write(const std::string& name, const std::string& contents) { return dir_.Write(name, contents); }
  // Writes a filler file until no block is left.
  void Fill();
  std::size_t Files() const;

 private:
  TempDir dir_;
};

}  // namespace farrowlink::testing
