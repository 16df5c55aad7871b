/*
 * Scans a linked-in table for an exact path and returns a view of its contents.
 */
#include "lib/embed/embedded.h"

#include <cstddef>
#include <utility>

namespace farrowlink::embedded {

// Without extern, const would give these internal linkage.
extern const std::pair<std::string_view, std::string_view> kFiles[];
extern const std::size_t kFileCount;

std::optional<std::string_view> Find(std::string_view path) {
  // If a path repeats, the first entry wins.
  for (std::size_t i = 0; i < kFileCount; ++i)
    if (kFiles[i].first == path) return kFiles[i].second;
  return std::nullopt;
}

}  // namespace farrowlink::embedded
