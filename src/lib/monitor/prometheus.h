// Figures for Prometheus: counters, gauges and histograms kept as atomics, and their text
// exposition (format 0.0.4).
//
// Updating a figure is a relaxed atomic add or two, with no lock, so the hot path of a server
// that admits thousands of connections a second pays nothing else for it. Registering one takes
// the registry's lock and is done once, at start-up; a figure lives as long as its registry.
// A scrape reads each atomic on its own, so one exposition may mix values from slightly
// different moments (a histogram's _count may run one ahead of its buckets); Prometheus's
// rate() is built for that.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace farrowlink::monitor::prometheus {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Add(std::uint64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(std::int64_t amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  void Set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Observations counted into buckets by their upper bounds (in increasing order); each bucket
// holds only its own observations, the exposition adds them up.
class Histogram {
 public:
  explicit Histogram(std::vector<double> upper_bounds);

  void Observe(double value);

  struct Snapshot {
    std::vector<double> upper_bounds;
    std::vector<std::uint64_t> cumulative;  // one per bound, then one for +Inf (= count)
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> upper_bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // one per bound, then +Inf
  std::atomic<double> sum_{0};
};

// Bounds for durations in seconds, from 100 µs to 1 s in 1-2.5-5 steps.
std::vector<double> SecondsBuckets();

// Named families of figures, each with its help text and one series per label set.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The same name and labels again returns the same figure. Help and type are those of the
  // family's first registration.
  Counter& AddCounter(std::string_view name, std::string_view help, Labels labels = {});
  Gauge& AddGauge(std::string_view name, std::string_view help, Labels labels = {});
  Histogram& AddHistogram(std::string_view name, std::string_view help, std::vector<double> upper_bounds,
                          Labels labels = {});
  // A gauge read when the registry is rendered (e.g. from /proc); called under the registry's lock.
  void AddCallbackGauge(std::string_view name, std::string_view help, std::function<double()> read,
                        Labels labels = {});

  // The text exposition of every family, in registration order.
  std::string Render() const;

 private:
  struct Series;
  struct Family;
  Series& Find(std::string_view name, std::string_view help, std::string_view type, Labels labels);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Family>> families_;
};

// The registry of this process's figures.
Registry& Default();

// A label value as the exposition writes it between quotes: \ " and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A sample value: integers as integers, +Inf, -Inf, NaN, else the shortest text that reads back.
std::string FormatValue(double value);

// The Content-Type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace farrowlink::monitor::prometheus
