/*
 * Names the platform the code is compiled for, chosen by the preprocessor, with "unknown" where no
 * branch matches, and joins the names with the version.
 */
#include "lib/build/build.h"

#include "lib/base/goformat.h"

namespace farrowlink::build {

std::string_view OperatingSystemName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view ArchitectureName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string GetMatrixString() {
  // None of the names above holds a dash, so the first two dashes end the system and the
  // architecture even if the version has dashes.
  return Sprintf("%s-%s-%s", OperatingSystemName(), ArchitectureName(), kVersion);
}

}  // namespace farrowlink::build
