// A strict reader of the Prometheus text exposition format (0.0.4) for the
// tests: it refuses what a scraper would refuse (a sample before its family's
// TYPE, a malformed label set or value, a duplicate series, a histogram whose
// buckets are not cumulative or lack +Inf, _count unlike the +Inf bucket, a
// counter not named _total) and gives the samples for lookup.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace exposition {

// One sample line. Label values are stored unescaped and sorted by name, so their order in the
// text is lost; a timestamp is not kept.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Types and samples are filled even when error is set and may then hold bad entries, so a test has
// to check error first.
struct Parsed {
  std::string error;  // empty when the text is valid
  std::map<std::string, std::string> types;
  std::vector<Sample> samples;

  // The value of the one sample of that name whose labels include `want`.
  std::optional<double> Value(const std::string& name,
                              const std::map<std::string, std::string>& want = {}) const {
    // Empty both when nothing matches and when more than one sample does. Given x{a="1"} and
    // x{a="2"}, asking for x alone is ambiguous, while adding a=1 finds the first.
    std::optional<double> found;
    for (const auto& s : samples) {
      if (s.name != name) continue;
      bool all = true;
      for (const auto& [k, v] : want) {
        auto it = s.labels.find(k);
        all = all && it != s.labels.end() && it->second == v;
      }
      if (!all) continue;
      if (found) return std::nullopt;  // ambiguous
      found = s.value;
    }
    return found;
  }
};

// A digit is refused only in first place: t_5xx passes, 5xx does not.
inline bool NameOK(const std::string& n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' || (i > 0 && std::isdigit(c))))
      return false;
  }
  return true;
}

inline std::optional<double> ParseValue(const std::string& v) {
  if (v == "+Inf") return HUGE_VAL;
  if (v == "-Inf") return -HUGE_VAL;
  if (v == "NaN") return NAN;
  // Needed before strtod, which would leave end at the start of an empty string; that is also its
  // end, so the text would pass as 0.
  if (v.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  // strtod stops at the first character it cannot use, so "12x" leaves end at the x and is
  // refused.
  if (end != v.c_str() + v.size()) return std::nullopt;
  return d;
}

// The family a sample belongs to: histogram samples carry a suffix.
inline std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // The suffix is cut only when the rest is already declared a histogram: t_seconds_count belongs
  // to t_seconds then, but a gauge named t_count keeps its whole name. This is why TYPE has to
  // come before the samples.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s = suffix;
    if (name.size() > s.size() && name.ends_with(s)) {
      const std::string base = name.substr(0, name.size() - s.size());
      auto it = types.find(base);
      if (it != types.end() && it->second == "histogram") return base;
    }
  }
  return name;
}

// Goes over the lines first, then over the collected histograms, whose rules need all samples of a
// family. An error does not end the run; a line is dropped only when its value cannot be reached.
inline Parsed Parse(const std::string& text) {
  Parsed p;
  // Keeps the first error, since later ones are often just its consequences.
  auto fail = [&p](const std::string& why, const std::string& line) {
    if (p.error.empty()) p.error = why + ": " + line;
  };
  // Tested on the raw text, because getline returns a last line the same way with or without its
  // line feed.
  if (!text.empty() && text.back() != '\n') fail("no final line feed", "");
  std::set<std::string> seen;  // name + labels
  std::set<std::string> sampled;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream w(line);
      std::string hash, kind, name, rest;
      w >> hash >> kind >> name;
      std::getline(w, rest);
      if (kind == "TYPE") {
        // Reading the name stops before the next space, so for "# TYPE t_active gauge" the rest is
        // " gauge" and its first character is dropped.
        const std::string type = rest.empty() ? "" : rest.substr(1);
        if (!NameOK(name) || (type != "counter" && type != "gauge" && type != "histogram" &&
                              type != "summary" && type != "untyped"))
          fail("bad TYPE", line);
        if (p.types.count(name) || sampled.count(name)) fail("TYPE repeated or after samples", line);
        if (type == "counter" && !name.ends_with("_total")) fail("counter not named _total", line);
        p.types[name] = type;
      } else if (kind == "HELP") {
        if (!NameOK(name)) fail("bad HELP", line);
      }
      // Any other line that starts with # is a plain comment and passes unread.
      continue;
    }
    Sample s;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    s.name = line.substr(0, i);
    if (!NameOK(s.name)) fail("bad metric name", line);
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
          fail("bad label", line);
          break;
        }
        std::string key = line.substr(i, eq - i);
        if (!NameOK(key)) fail("bad label name", line);
        std::string val;
        size_t j = eq + 2;
        // Walks character by character because a comma, brace or equals sign inside the quotes is
        // ordinary text; only a quote without a backslash ends the value.
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) {
            ++j;
            val += line[j] == 'n' ? '\n' : line[j];
            if (line[j] != 'n' && line[j] != '\\' && line[j] != '"') fail("bad escape", line);
          } else {
            val += line[j];
          }
        }
        if (j >= line.size()) {
          fail("unterminated label value", line);
          break;
        }
        if (s.labels.count(key)) fail("label repeated", line);
        s.labels[key] = val;
        i = j + 1;
        // After the comma the loop sees either the next name or the closing brace, so a comma
        // right before the brace is accepted.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) {
        fail("unterminated label set", line);
        continue;
      }
      ++i;  // '}'
    }
    if (i >= line.size() || line[i] != ' ') {
      fail("no value", line);
      continue;
    }
    std::string rest = line.substr(i + 1);
    // Without a timestamp find gives npos, and substr then takes the whole rest.
    std::string value = rest.substr(0, rest.find(' '));  // a timestamp may follow
    auto v = ParseValue(value);
    if (!v) fail("bad value", line);
    s.value = v.value_or(0);
    const std::string family = FamilyOf(s.name, p.types);
    if (!p.types.count(family)) fail("sample without TYPE", line);
    sampled.insert(family);
    // Built from the sorted labels, so x{a="1",b="2"} and x{b="2",a="1"} count as the same series.
    std::string key = s.name;
    for (const auto& [k, val] : s.labels) key += "|" + k + "=" + val;
    if (!seen.insert(key).second) fail("duplicate series", line);
    if (p.types[family] == "counter" && s.value < 0) fail("negative counter", line);
    p.samples.push_back(std::move(s));
  }

  // Histograms: per label set (without le), ascending le, cumulative counts,
  // +Inf last and equal to _count.
  for (const auto& [family, type] : p.types) {
    if (type != "histogram") continue;
    // Each pair is a bound and its count, kept in the order of the text, so the checks below judge
    // the order as it was written.
    std::map<std::string, std::vector<std::pair<double, double>>> buckets;
    std::map<std::string, double> counts;
    for (const auto& s : p.samples) {
      std::map<std::string, std::string> rest = s.labels;
      // Without le, all buckets of a series share one key with its _count:
      // t_bucket{node="a",le="1"} and t_count{node="a"} both give "node=a,".
      rest.erase("le");
      std::string key;
      for (const auto& [k, v] : rest) key += k + "=" + v + ",";
      if (s.name == family + "_bucket") {
        auto le = s.labels.find("le");
        auto bound = le == s.labels.end() ? std::nullopt : ParseValue(le->second);
        if (!bound) fail("bucket without le", family);
        buckets[key].emplace_back(bound.value_or(0), s.value);
      } else if (s.name == family + "_count") {
        counts[key] = s.value;
      }
    }
    // A histogram that is declared but has no buckets is accepted.
    if (buckets.empty()) continue;
    for (const auto& [key, bs] : buckets) {
      for (size_t k = 1; k < bs.size(); ++k) {
        // Written as a negation so that a NaN bound fails too, since any comparison with NaN is
        // false. Equal bounds fail as well.
        if (!(bs[k].first > bs[k - 1].first)) fail("le not ascending", family);
        if (bs[k].second < bs[k - 1].second) fail("buckets not cumulative", family);
      }
      // back() is valid here: a key enters the map only together with its first bucket.
      if (!std::isinf(bs.back().first)) fail("no +Inf bucket", family);
      if (!counts.count(key) || counts[key] != bs.back().second) fail("_count differs from +Inf", family);
    }
  }
  return p;
}

}  // namespace exposition
