// Coverage for libFuzzer from GCC: GCC has no -fsanitize=fuzzer and no inline 8-bit counters,
// but it does call __sanitizer_cov_trace_pc at every edge (-fsanitize-coverage=trace-pc). This
// turns those calls into the 8-bit counters libFuzzer reads: each edge is hashed from its
// caller's address and the previous location (as AFL does), so a path through A then B counts
// apart from B then A. Collisions in 64 KiB only blur coverage a little; they never break a run.
//
// Linked only into the libFuzzer build, whose engine's own trace_pc is made weak so this wins.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[kCounters];
thread_local std::uintptr_t previous = 0;

__attribute__((constructor)) void RegisterCounters() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }

}  // namespace

// Not instrumented itself: an instrumented hook would call itself at its own entry.
extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t here = (pc ^ (pc >> 15)) & (kCounters - 1);
  ++counters[here ^ previous];
  previous = here >> 1;
}

// GCC's trace-cmp also reports floating-point comparisons, which libFuzzer has no hook for;
// they carry nothing its value profile could use.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
