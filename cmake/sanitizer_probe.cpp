// Commits the one fault its argument names, so that scripts/test-sanitized can see a report end
// the process and land in a report file before it trusts an empty report directory: if that
// plumbing broke (a compiler update, a changed option), every sanitized run would pass unseen.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {
void* volatile kept;
volatile int large = INT_MAX;
}  // namespace

int main(int argc, char** argv) {
  const std::string_view fault = argc > 1 ? argv[1] : "";
  if (fault == "use-after-free") {
    auto* bytes = static_cast<char*>(std::malloc(8));
    std::free(bytes);
    return static_cast<char* volatile>(bytes)[1];
  }
  if (fault == "signed-overflow") return (large + 1) & 1;
  if (fault == "leak") {
    kept = std::malloc(64);
    kept = nullptr;
    return 0;
  }
  return 2;
}
