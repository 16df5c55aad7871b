#include "lib/monitor/monitor.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/net.h"
#include "lib/embed/embedded.h"
#include "lib/monitor/prometheus.h"

namespace farrowlink::monitor {
namespace {

struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

CpuTimes HostCpuTimes() {
  std::ifstream stat("/proc/stat");
  std::string label;
  stat >> label;
  CpuTimes times;
  std::uint64_t value = 0;
  for (int field = 0; field < 8 && stat >> value; ++field) {
    times.total += value;
    if (field != 3 && field != 4) times.busy += value;  // idle and iowait are not work
  }
  return times;
}

std::uint64_t ProcessCpuTicks() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  // The command name may hold spaces; the fields we want follow its closing parenthesis.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  std::uint64_t user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

std::uint64_t MemInfo(const std::string& key) {
  std::ifstream info("/proc/meminfo");
  std::string name;
  std::uint64_t kib = 0;
  std::string unit;
  while (info >> name >> kib >> unit)
    if (name == key + ":") return kib * 1024;
  return 0;
}

// The figures and the previous raw counts the CPU percentages are taken against.
class Measure {
 public:
  Figures Sample() {
    Figures next;
    const auto now = std::chrono::steady_clock::now();
    const CpuTimes host = HostCpuTimes();
    const std::uint64_t ticks = ProcessCpuTicks();
    if (has_previous_) {
      const double seconds = std::chrono::duration<double>(now - previous_time_).count();
      const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
      if (seconds > 0) next.pid.cpu = static_cast<double>(ticks - previous_ticks_) / ticks_per_second / seconds * 100;
      if (host.total > previous_host_.total)
        next.os.cpu = static_cast<double>(host.busy - previous_host_.busy) /
                      static_cast<double>(host.total - previous_host_.total) * 100;
    }
    has_previous_ = true;
    previous_time_ = now;
    previous_ticks_ = ticks;
    previous_host_ = host;

    std::ifstream statm("/proc/self/statm");
    std::uint64_t size_pages = 0, resident_pages = 0;
    statm >> size_pages >> resident_pages;
    next.pid.ram = resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    next.os.total_ram = MemInfo("MemTotal");
    next.os.ram = next.os.total_ram - std::min(next.os.total_ram, MemInfo("MemAvailable"));
    std::ifstream("/proc/loadavg") >> next.os.load_avg;
    next.os.conns = HostInternetSockets();
    next.pid.conns = ProcessInternetSockets();
    return next;
  }

 private:
  bool has_previous_ = false;
  std::chrono::steady_clock::time_point previous_time_;
  std::uint64_t previous_ticks_ = 0;
  CpuTimes previous_host_;
};

}  // namespace

// The counts in /proc/net/sockstat*: constant time, where listing /proc/net/tcp walks the
// kernel's whole connection hash table (262,144 buckets on a 24 GiB machine, ~6 ms per file
// even with no socket open), every few seconds for as long as the process runs.
std::int64_t HostInternetSockets() {
  std::int64_t count = 0;
  for (const char* file : {"/proc/net/sockstat", "/proc/net/sockstat6"}) {
    std::ifstream stat(file);
    std::string line;
    while (std::getline(stat, line)) {
      std::istringstream fields(line);
      std::string protocol;
      fields >> protocol;
      if (protocol != "TCP:" && protocol != "UDP:" && protocol != "TCP6:" && protocol != "UDP6:") continue;
      std::string name;
      std::int64_t value = 0;
      // "TCP: inuse 3 orphan 0 tw 2 alloc 5 mem 1": sockets in use and those in TIME_WAIT, which
      // the kernel counts once for both address families.
      while (fields >> name >> value)
        if (name == "inuse" || (name == "tw" && protocol == "TCP:")) count += value;
    }
  }
  return count;
}

// Asked of each descriptor itself rather than matched against /proc/net/*: one system call per
// descriptor, no table walk, and Unix sockets, pipes and files fall out by their answer.
std::int64_t ProcessInternetSockets() {
  std::int64_t count = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return 0;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    int fd = 0;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd == own) continue;
    int domain = 0, protocol = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) continue;  // not a socket
    if (domain != AF_INET && domain != AF_INET6) continue;
    length = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0) continue;
    if (protocol == IPPROTO_TCP || protocol == IPPROTO_UDP) ++count;
  }
  ::closedir(folder);
  return count;
}

struct Sampler::State {
  Measure measure;  // only the sampling thread touches it once that runs
  mutable std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  Figures figures;
};

Sampler::Sampler() : state_(std::make_unique<State>()) {
  state_->figures = state_->measure.Sample();
  thread_ = std::thread([this] { Loop(); });
}

Sampler::~Sampler() { Stop(); }

void Sampler::Loop() {
  std::unique_lock lock(state_->lock);
  while (!state_->wake.wait_for(lock, kRefreshInterval, [this] { return state_->stopping; })) {
    lock.unlock();
    const Figures next = state_->measure.Sample();
    lock.lock();
    state_->figures = next;
  }
}

void Sampler::Stop() {
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

Figures Sampler::Latest() const {
  std::lock_guard guard(state_->lock);
  return state_->figures;
}

Figures Latest() { return Measure().Sample(); }

std::string ToJson(const Figures& f) {
  nlohmann::ordered_json out = {
      {"pid", {{"cpu", f.pid.cpu}, {"ram", f.pid.ram}, {"conns", f.pid.conns}}},
      {"os",
       {{"cpu", f.os.cpu}, {"ram", f.os.ram}, {"total_ram", f.os.total_ram}, {"load_avg", f.os.load_avg},
        {"conns", f.os.conns}}}};
  return out.dump();
}

namespace {

std::int64_t OpenDescriptors() {
  std::int64_t count = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return 0;
  while (const dirent* entry = ::readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(folder);
  return count - 1;  // the listing's own descriptor
}

http::Outcome Answer(const Sampler& sampler, http::Context& context) {
  if (context.request().method() != http::Verb::get) return std::unexpected(http::HttpError{405, "Method Not Allowed"});
  const std::string_view accept = context.Header("Accept");
  if (accept == "application/json") {
    context.Send(200, "application/json", ToJson(sampler.Latest()));
    return http::Flow::kDone;
  }
  if (WantsExposition(accept)) {
    context.Send(200, prometheus::kContentType, prometheus::Default().Render() + ProcessExposition(sampler.Latest()));
    return http::Flow::kDone;
  }
  context.Send(200, "text/html; charset=utf-8", std::string(embedded::Find("receiver/monitor.html").value_or("")));
  return http::Flow::kDone;
}

// The sampler is a parameter, so the coroutine frame holds it for as long as the answer runs.
asio::awaitable<http::Outcome> Serve(std::shared_ptr<const Sampler> sampler, http::Context& context) {
  co_return Answer(*sampler, context);
}

}  // namespace

std::string ProcessExposition(const Figures& figures) {
  const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
         "# TYPE process_cpu_seconds_total counter\n"
         "process_cpu_seconds_total " +
         prometheus::FormatValue(static_cast<double>(ProcessCpuTicks()) / ticks_per_second) +
         "\n"
         "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
         "# TYPE process_resident_memory_bytes gauge\n"
         "process_resident_memory_bytes " +
         std::to_string(figures.pid.ram) +
         "\n"
         "# HELP process_open_fds Number of open file descriptors.\n"
         "# TYPE process_open_fds gauge\n"
         "process_open_fds " +
         std::to_string(OpenDescriptors()) + "\n";
}

bool WantsExposition(std::string_view accept) {
  std::string lower(accept);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // A browser names text/html (and often */*) and gets the dashboard; a scraper names the
  // exposition formats and never text/html.
  if (lower.find("text/html") != std::string::npos) return false;
  return lower.find("text/plain") != std::string::npos || lower.find("application/openmetrics-text") != std::string::npos;
}

http::Handler MonitorHandler(std::shared_ptr<const Sampler> sampler) {
  return [sampler = std::move(sampler)](http::Context& context) { return Serve(sampler, context); };
}

}  // namespace farrowlink::monitor
