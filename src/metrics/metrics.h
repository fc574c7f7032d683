// A registry of counters, gauges and fixed-bucket histograms, and its text in
// the Prometheus exposition format (version 0.0.4).
//
// A series is one metric with one set of label values. Counting on a series is
// one relaxed atomic operation: no lock, no allocation, so the hooks in the
// SOCKS5 relay, the HTTP server and the database pool cost next to nothing.
// Families with labels find their series under a shared lock (taken
// exclusively only the first time a label set appears); callers on hot paths
// keep the reference With returns. Every label value must come from a bounded
// set (a route pattern, a node id, a fixed reason word): a label taken from
// client input would let clients grow the registry without end.
//
// Thread-safety: everything may be called from any thread at once; nothing
// blocks beyond a short lock. Series live as long as their registry, and the
// references handed out stay valid (series are never removed).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

class Counter {
 public:
  void Add(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Add(int64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n = 1) noexcept { v_.fetch_sub(n, std::memory_order_relaxed); }
  void Set(int64_t n) noexcept { v_.store(n, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations counted into fixed buckets (upper bounds, ascending, +Inf
// implied), with their sum. Each bucket holds only its own observations; the
// renderer adds them up, so `_count` always equals the `+Inf` bucket.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v) noexcept;

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Observes the seconds from its construction to its destruction.
class Timer {
 public:
  explicit Timer(Histogram& h) : h_(h), start_(std::chrono::steady_clock::now()) {}
  ~Timer() { h_.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  Histogram& h_;
  const std::chrono::steady_clock::time_point start_;
};

// Bucket bounds for latencies from half a millisecond to `top` seconds.
std::vector<double> LatencyBuckets(double top);

enum class Type { kCounter, kGauge, kHistogram };

// One name, its help text and type, and its series by label values.
template <class M>
class Family {
 public:
  // The series for these label values (one per label name, in order), made on
  // first use.
  M& With(std::initializer_list<std::string_view> values);
  // Every series, ordered by label values.
  std::vector<std::pair<std::vector<std::string>, const M*>> Series() const;

  const std::string name, help;
  const std::vector<std::string> labels;

 private:
  friend class Registry;
  Family(std::string name, std::string help, std::vector<std::string> labels, std::function<M*()> make)
      : name(std::move(name)), help(std::move(help)), labels(std::move(labels)), make_(std::move(make)) {}
  const std::function<M*()> make_;
  mutable std::shared_mutex mu_;  // guards series_
  std::map<std::vector<std::string>, std::unique_ptr<M>> series_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Names must be valid metric names, unique in the registry (checked: a
  // duplicate throws std::logic_error, a programming error found at start).
  Family<Counter>& Counters(std::string name, std::string help, std::vector<std::string> labels);
  Family<Gauge>& Gauges(std::string name, std::string help, std::vector<std::string> labels);
  Family<Histogram>& Histograms(std::string name, std::string help, std::vector<std::string> labels,
                                std::vector<double> bounds);
  // Single series without labels.
  Counter& AddCounter(std::string name, std::string help) { return Counters(name, help, {}).With({}); }
  Gauge& AddGauge(std::string name, std::string help) { return Gauges(name, help, {}).With({}); }
  Histogram& AddHistogram(std::string name, std::string help, std::vector<double> bounds) {
    return Histograms(name, help, {}, std::move(bounds)).With({});
  }
  // A gauge whose value is asked for at each rendering; `read` replaces the
  // previous one of that name (empty: the gauge is left out). It runs on the
  // rendering thread and must not block for long.
  void SetGaugeFunc(const std::string& name, const std::string& help, std::function<double()> read);

  // The whole registry in the text exposition format, families in the order
  // they were added.
  std::string Render() const;

 private:
  struct Entry {
    Type type;
    std::string name;
    std::function<void(std::string&)> render;
  };
  void Add(Type type, const std::string& name, std::function<void(std::string&)> render);

  mutable std::mutex mu_;  // guards entries_ and funcs_
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<Family<Counter>>> counters_;
  std::vector<std::unique_ptr<Family<Gauge>>> gauges_;
  std::vector<std::unique_ptr<Family<Histogram>>> histograms_;
  struct Func {
    std::string help;
    std::function<double()> read;
  };
  std::map<std::string, Func> funcs_;
};

// The content type of Render's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabel(std::string_view v);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

template <class M>
M& Family<M>::With(std::initializer_list<std::string_view> values) {
  if (values.size() != labels.size()) throw std::logic_error(name + ": wrong number of label values");
  std::vector<std::string> key(values.begin(), values.end());
  {
    std::shared_lock lock(mu_);
    auto it = series_.find(key);
    if (it != series_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  auto& slot = series_[std::move(key)];
  if (!slot) slot.reset(make_());
  return *slot;
}

template <class M>
std::vector<std::pair<std::vector<std::string>, const M*>> Family<M>::Series() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::vector<std::string>, const M*>> out;
  out.reserve(series_.size());
  for (const auto& [k, m] : series_) out.emplace_back(k, m.get());
  return out;
}

}  // namespace metrics
