// Options every AddressSanitizer + UndefinedBehaviorSanitizer build of this project starts with,
// without an environment variable: tests start the executable as a child process, and a child's
// report must end it loudly instead of scrolling past in a pipe the test never prints.
//
// abort_on_error: a report ends the process with SIGABRT rather than exit status 1, which some
// tests expect from the executable for ordinary reasons (a bad configuration, say) and would take
// for a pass. ASAN_OPTIONS / UBSAN_OPTIONS in the environment still override each option;
// scripts/test-sanitized adds log_path so that every report is also kept as a file.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

extern "C" const char* __asan_default_options() {
  return "halt_on_error=1:abort_on_error=1:detect_leaks=1";
}

extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:abort_on_error=1:print_stacktrace=1";
}

namespace {

// With both runtimes in one process, GCC's UBSan runtime lets ASan's start-up run the show and
// never opens its own log_path: its reports went to standard error whatever UBSAN_OPTIONS said.
// Its copy of __sanitizer_set_report_path (ASan's has the same name, and wins an ordinary lookup)
// is called here with the log_path UBSAN_OPTIONS names, the last one if several.
[[gnu::constructor]] void SendUndefinedReportsToLogPath() {
  const char* options = std::getenv("UBSAN_OPTIONS");
  if (options == nullptr) return;
  std::string path;
  const std::string text(options);
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find_first_of(": ,\t\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view option(text.data() + start, end - start);
    if (option.starts_with("log_path=")) path = option.substr(9);
    start = end + 1;
  }
  if (path.empty() || path == "stderr") return;
  void* runtime = ::dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (runtime == nullptr) return;
  using SetReportPath = void (*)(const char*);
  if (auto set = reinterpret_cast<SetReportPath>(::dlsym(runtime, "__sanitizer_set_report_path"))) set(path.c_str());
  ::dlclose(runtime);
}

}  // namespace
