/* Preloaded (LD_PRELOAD) into a process that a test starts: moves that process's wall clock,
 * CLOCK_REALTIME as clock_gettime, gettimeofday and time report it, by a number of nanoseconds
 * that the test writes into a file at any moment. The monotonic and boot clocks are left as
 * they are, exactly as when an administrator or NTP steps the system clock; the rest of the
 * machine is not touched.
 *
 * The file is named by FARROWLINK_TEST_WALL_CLOCK_FILE and holds one signed 64-bit count in
 * native byte order; it is mapped shared, so a write is seen by the next reading of the clock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static _Atomic(clock_gettime_fn) real_clock_gettime;
static _Atomic(const _Atomic int64_t*) shift;

static void map_shift(void) {
  const char* path = getenv("FARROWLINK_TEST_WALL_CLOCK_FILE");
  if (path == NULL) return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* mapped = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped != MAP_FAILED) atomic_store(&shift, (const _Atomic int64_t*)mapped);
}

__attribute__((constructor)) static void start(void) { map_shift(); }

static int read_clock(clockid_t id, struct timespec* now) {
  clock_gettime_fn real = atomic_load(&real_clock_gettime);
  if (real == NULL) {
    real = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    atomic_store(&real_clock_gettime, real);
  }
  return real(id, now);
}

static void shifted(struct timespec* now) {
  const _Atomic int64_t* by = atomic_load(&shift);
  if (by == NULL) return;
  const int64_t nanoseconds = atomic_load_explicit(by, memory_order_relaxed);
  int64_t seconds = now->tv_sec + nanoseconds / 1000000000;
  int64_t fraction = now->tv_nsec + nanoseconds % 1000000000;
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  } else if (fraction >= 1000000000) {
    fraction -= 1000000000;
    ++seconds;
  }
  now->tv_sec = (time_t)seconds;
  now->tv_nsec = (long)fraction;
}

int clock_gettime(clockid_t id, struct timespec* now) {
  const int result = read_clock(id, now);
  if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI)) shifted(now);
  return result;
}

int gettimeofday(struct timeval* restrict now, void* restrict zone) {
  (void)zone;
  struct timespec exact;
  const int result = clock_gettime(CLOCK_REALTIME, &exact);
  if (result == 0) {
    now->tv_sec = exact.tv_sec;
    now->tv_usec = exact.tv_nsec / 1000;
  }
  return result;
}

time_t time(time_t* now) {
  struct timespec exact;
  if (clock_gettime(CLOCK_REALTIME, &exact) != 0) return (time_t)-1;
  if (now != NULL) *now = exact.tv_sec;
  return exact.tv_sec;
}
