/*
 * Metrics are registered once, updated through atomics and turned into text on demand. Each family
 * is stored with a closure that knows how to print it; Render copies those closures and the gauge
 * functions under the registry's lock, then runs them without it. The closures hold raw pointers
 * to families that the registry owns and does not remove. Name and label mistakes surface as
 * std::logic_error at registration, before anything is printed.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace metrics {
namespace {

// Digits are allowed anywhere but first: "_2xx" passes, "2xx" does not. Label names go through
// this check too, with further limits in CheckLabels.
bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Unlike EscapeLabel, this leaves double quotes alone, since help text is not quoted in the
// output.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

const char* TypeWord(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

void Header(std::string& out, const std::string& name, const std::string& help, Type type) {
  out += "# HELP " + name + " " + EscapeHelp(help) + "\n";
  out += "# TYPE " + name + " " + TypeWord(type) + "\n";
}

// `{a="x",b="y"}` with an optional extra pair (a histogram's le); "" for none.
std::string Labels(const std::vector<std::string>& names, const std::vector<std::string>& values,
                   std::string_view extraName = {}, std::string_view extraValue = {}) {
  // Names and values are paired by index, so values must not be shorter than names; Family::With
  // enforces equal counts. The extra value is not escaped, which suits the numbers and "+Inf"
  // passed here. With method=GET and le 0.5 the result is {method="GET",le="0.5"}.
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i] + "=\"" + EscapeLabel(values[i]) + "\"";
  }
  if (!extraName.empty()) {
    out += out.empty() ? "{" : ",";
    out += std::string(extraName) + "=\"" + std::string(extraValue) + "\"";
  }
  if (!out.empty()) out += "}";
  return out;
}

void CheckLabels(const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    // Colons are legal in metric names but not in label names, and the "__" prefix is reserved by
    // Prometheus. "le" is refused for every kind of family, because histogram rendering adds that
    // label itself and would otherwise emit it twice.
    if (!ValidName(l) || l.find(':') != std::string::npos || l.starts_with("__") || l == "le")
      throw std::logic_error("invalid label name: " + l);
  }
}

}  // namespace

std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  // NaN and infinities are handled first, as to_chars would spell them "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Gives the shortest text that reads back as the same double, independent of locale: 1.0 becomes
  // "1" and 0.0005 becomes "5e-04". Such text fits easily in the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Keeps the fixed bounds up to and including top. A top of 3 ends at 2.5, a top above 60 ends at
// 60, and one below 0.0005 gives no bounds, leaving just the implied +Inf bucket.
std::vector<double> LatencyBuckets(double top) {
  static constexpr double kAll[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                    0.25,   0.5,   1,      2.5,   5,    10,    25,   60};
  std::vector<double> out;
  for (double b : kAll) {
    if (b <= top) out.push_back(b);
  }
  return out;
}

// The extra counter takes observations above the last bound. Its size is read from bounds_, which
// works because bounds_ is declared, and so initialised, before counts_.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  // Observe's binary search needs sorted bounds, and a repeated bound would print the same le
  // series twice.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end())
    throw std::logic_error("histogram bounds must be strictly ascending");
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) noexcept {
  // The first bucket whose upper bound is not below v (le: less or equal).
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns separate counts into running totals: 2, 0, 3 become 2, 2, 5. Observations may arrive
// during the loop, so sum can differ slightly from the counts, but the totals never decrease from
// one bucket to the next.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// The caller must already hold mu_, which is not recursive. Names are checked against gauge
// functions as well as families, since both end up in the same output.
void Registry::Add(Type type, const std::string& name, std::function<void(std::string&)> render) {
  if (!ValidName(name)) throw std::logic_error("invalid metric name: " + name);
  for (const auto& e : entries_) {
    if (e.name == name) throw std::logic_error("duplicate metric: " + name);
  }
  if (funcs_.contains(name)) throw std::logic_error("duplicate metric: " + name);
  entries_.push_back(Entry{type, name, std::move(render)});
}

Family<Counter>& Registry::Counters(std::string name, std::string help, std::vector<std::string> labels) {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  // Plain new is needed because the constructor is private to Family and its friend Registry,
  // which make_unique is not.
  std::unique_ptr<Family<Counter>> f(
      new Family<Counter>(name, std::move(help), std::move(labels), [] { return new Counter; }));
  // The family sits on the heap, so this pointer stays valid when counters_ grows and moves its
  // unique_ptrs.
  Family<Counter>* fam = f.get();
  // Runs before the family is stored: if the name is refused, the exception frees f and the
  // registry is unchanged.
  Add(Type::kCounter, name, [fam](std::string& out) {
    Header(out, fam->name, fam->help, Type::kCounter);
    for (const auto& [values, c] : fam->Series())
      out += fam->name + Labels(fam->labels, values) + " " + std::to_string(c->Value()) + "\n";
  });
  counters_.push_back(std::move(f));
  return *fam;
}

Family<Gauge>& Registry::Gauges(std::string name, std::string help, std::vector<std::string> labels) {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  std::unique_ptr<Family<Gauge>> f(
      new Family<Gauge>(name, std::move(help), std::move(labels), [] { return new Gauge; }));
  Family<Gauge>* fam = f.get();
  // As with counters, a labelled family without series yet prints only its HELP and TYPE lines.
  Add(Type::kGauge, name, [fam](std::string& out) {
    Header(out, fam->name, fam->help, Type::kGauge);
    for (const auto& [values, g] : fam->Series())
      out += fam->name + Labels(fam->labels, values) + " " + std::to_string(g->Value()) + "\n";
  });
  gauges_.push_back(std::move(f));
  return *fam;
}

Family<Histogram>& Registry::Histograms(std::string name, std::string help, std::vector<std::string> labels,
                                        std::vector<double> bounds) {
  CheckLabels(labels);
  (void)Histogram(bounds);  // checks the bounds once, here rather than at the first series
  std::lock_guard lock(mu_);
  std::unique_ptr<Family<Histogram>> f(new Family<Histogram>(name, std::move(help), std::move(labels),
                                                             [bounds] { return new Histogram(bounds); }));
  Family<Histogram>* fam = f.get();
  Add(Type::kHistogram, name, [fam](std::string& out) {
    Header(out, fam->name, fam->help, Type::kHistogram);
    for (const auto& [values, h] : fam->Series()) {
      // One snapshot feeds all lines of a series, so they agree with each other. With bounds 0.5
      // and 1 and observations 0.25, 0.75 and 3, the buckets read 1, 2 and 3 (+Inf), the sum 4 and
      // the count 3.
      const Histogram::Snapshot s = h->Read();
      for (size_t i = 0; i < s.bounds.size(); ++i) {
        out += fam->name + "_bucket" + Labels(fam->labels, values, "le", FormatValue(s.bounds[i])) + " " +
               std::to_string(s.cumulative[i]) + "\n";
      }
      const std::string count = std::to_string(s.cumulative.back());
      out += fam->name + "_bucket" + Labels(fam->labels, values, "le", "+Inf") + " " + count + "\n";
      out += fam->name + "_sum" + Labels(fam->labels, values) + " " + FormatValue(s.sum) + "\n";
      out += fam->name + "_count" + Labels(fam->labels, values) + " " + count + "\n";
    }
  });
  histograms_.push_back(std::move(f));
  return *fam;
}

void Registry::SetGaugeFunc(const std::string& name, const std::string& help, std::function<double()> read) {
  if (!ValidName(name)) throw std::logic_error("invalid metric name: " + name);
  std::lock_guard lock(mu_);
  // Only families are searched; a name already in funcs_ is a replacement, not a duplicate.
  for (const auto& e : entries_) {
    if (e.name == name) throw std::logic_error("duplicate metric: " + name);
  }
  if (!read) {
    // Erasing an unknown name does nothing, so a gauge may be removed twice.
    funcs_.erase(name);
    return;
  }
  funcs_[name] = Func{help, std::move(read)};
}

std::string Registry::Render() const {
  std::vector<std::function<void(std::string&)>> renders;
  std::map<std::string, Func> funcs;
  {
    // The lock guards the lists only: series are read without it, and the
    // gauge functions run outside it.
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) renders.push_back(e.render);
    // A rendering under way keeps its own copies, so a function just replaced or removed may still
    // be called once more; whatever it captures must outlive that.
    funcs = funcs_;
  }
  std::string out;
  for (const auto& r : renders) r(out);
  // Gauge functions follow all families and come out sorted by name, the order of the map.
  for (const auto& [name, f] : funcs) {
    Header(out, name, f.help, Type::kGauge);
    out += name + " " + FormatValue(f.read()) + "\n";
  }
  return out;
}

}  // namespace metrics
