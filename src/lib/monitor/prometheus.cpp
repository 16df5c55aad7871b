/*
 * Keeps figures in families of labelled series and writes them out as Prometheus text.
 * Registration goes through Find under the registry's mutex and returns a reference that callers
 * update without that lock, while Render holds the same mutex to walk the families and loads each
 * atomic as it goes. Histogram keeps separate bucket counts, which Read turns into the running
 * totals the format wants.
 */
#include "lib/monitor/prometheus.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace farrowlink::monitor::prometheus {

// upper_bounds_ must stay declared before buckets_, because the array is sized from the member
// once the argument has been moved into it. make_unique value-initializes the array, so the counts
// start at zero.
Histogram::Histogram(std::vector<double> upper_bounds)
    : upper_bounds_(std::move(upper_bounds)),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(upper_bounds_.size() + 1)) {}

// With bounds {0.1, 0.5}, the value 0.1 goes to bucket 0, 0.3 to bucket 1, and 2 runs past the
// last bound into the extra bucket 2.
void Histogram::Observe(double value) {
  // Bounds are inclusive ("le"); few enough that a scan beats a search.
  std::size_t bucket = 0;
  while (bucket < upper_bounds_.size() && value > upper_bounds_[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Bucket counts 1, 1, 1 come out as 1, 2, 3, the last being the total. The sum is loaded after the
// buckets, so an Observe running meanwhile may show in one and not the other.
Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  snapshot.upper_bounds = upper_bounds_;
  std::uint64_t running = 0;
  for (std::size_t bucket = 0; bucket <= upper_bounds_.size(); ++bucket) {
    running += buckets_[bucket].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(running);
  }
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

std::vector<double> SecondsBuckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1};
}

struct Registry::Series {
  Labels labels;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<Histogram> histogram;
  std::function<double()> read;
};

struct Registry::Family {
  std::string name;
  std::string help;
  std::string type;
  std::vector<std::unique_ptr<Series>> series;
};

Registry::Registry() = default;
Registry::~Registry() = default;

// The caller must hold mutex_. Families and series sit behind unique_ptr, so references handed out
// stay valid when either vector grows.
Registry::Series& Registry::Find(std::string_view name, std::string_view help, std::string_view type, Labels labels) {
  auto family = std::find_if(families_.begin(), families_.end(), [&](const auto& f) { return f->name == name; });
  if (family == families_.end()) {
    families_.push_back(std::make_unique<Family>(Family{std::string(name), std::string(help), std::string(type), {}}));
    family = std::prev(families_.end());
  }
  auto& all = (*family)->series;
  // Labels compare as ordered vectors: the same pairs in another order make a second series.
  auto found = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s->labels == labels; });
  if (found != all.end()) return **found;
  all.push_back(std::make_unique<Series>());
  all.back()->labels = std::move(labels);
  return *all.back();
}

Counter& Registry::AddCounter(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard guard(mutex_);
  Series& series = Find(name, help, "counter", std::move(labels));
  if (!series.counter) series.counter = std::make_unique<Counter>();
  return *series.counter;
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard guard(mutex_);
  Series& series = Find(name, help, "gauge", std::move(labels));
  if (!series.gauge) series.gauge = std::make_unique<Gauge>();
  return *series.gauge;
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help, std::vector<double> upper_bounds,
                                  Labels labels) {
  std::lock_guard guard(mutex_);
  Series& series = Find(name, help, "histogram", std::move(labels));
  // When the series already has its histogram, the bounds passed here are ignored.
  if (!series.histogram) series.histogram = std::make_unique<Histogram>(std::move(upper_bounds));
  return *series.histogram;
}

void Registry::AddCallbackGauge(std::string_view name, std::string_view help, std::function<double()> read,
                                Labels labels) {
  std::lock_guard guard(mutex_);
  // Registering again replaces the earlier function, where the other Add methods keep the first
  // figure. Render calls it with mutex_ held, so it must not call back into this registry.
  Find(name, help, "gauge", std::move(labels)).read = std::move(read);
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string FormatValue(double value) {
  // to_chars would spell these nan and inf, which is not how the exposition writes them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // to_chars writes no terminating zero, so the string ends at written.ptr. The shortest form of a
  // double fits well within 64 bytes.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
  return std::string(buffer, written.ptr);
}

namespace {

// A label path of /a with an extra le of 0.5 gives {path="/a",le="0.5"}; with neither labels nor
// extra the braces are left out too.
std::string LabelText(const Labels& labels, const std::pair<std::string, std::string>* extra = nullptr) {
  if (labels.empty() && extra == nullptr) return {};
  std::string out = "{";
  auto add = [&](const std::pair<std::string, std::string>& label) {
    if (out.size() > 1) out += ',';
    out += label.first + "=\"" + EscapeLabelValue(label.second) + "\"";
  };
  for (const auto& label : labels) add(label);
  if (extra != nullptr) add(*extra);
  return out + "}";
}

// Help text escapes only \ and line feed.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  for (const char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

std::string Registry::Render() const {
  std::lock_guard guard(mutex_);
  std::string out;
  for (const auto& family : families_) {
    out += "# HELP " + family->name + " " + EscapeHelp(family->help) + "\n";
    out += "# TYPE " + family->name + " " + family->type + "\n";
    for (const auto& series : family->series) {
      if (series->histogram) {
        const Histogram::Snapshot snapshot = series->histogram->Read();
        for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
          const std::pair<std::string, std::string> le{
              "le", i < snapshot.upper_bounds.size() ? FormatValue(snapshot.upper_bounds[i]) : "+Inf"};
          out += family->name + "_bucket" + LabelText(series->labels, &le) + " " +
                 std::to_string(snapshot.cumulative[i]) + "\n";
        }
        out += family->name + "_sum" + LabelText(series->labels) + " " + FormatValue(snapshot.sum) + "\n";
        // Taken from the snapshot's last running total, so it equals the +Inf bucket written just
        // above.
        out += family->name + "_count" + LabelText(series->labels) + " " + std::to_string(snapshot.cumulative.back()) +
               "\n";
        continue;
      }
      std::string value;
      if (series->counter) value = std::to_string(series->counter->Value());
      else if (series->gauge) value = std::to_string(series->gauge->Value());
      else if (series->read) value = FormatValue(series->read());
      else continue;
      out += family->name + LabelText(series->labels) + " " + value + "\n";
    }
  }
  return out;
}

Registry& Default() {
  static Registry registry;
  return registry;
}

}  // namespace farrowlink::monitor::prometheus
