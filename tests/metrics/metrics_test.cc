// The registry and its text: what a scraper reads back, histogram buckets at
// their bounds, label escaping, counting from many threads, refused names.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "exposition.h"
#include "metrics/service.h"

namespace {

TEST(Registry, RendersWhatAScraperParsesBack) {
  metrics::Registry r;
  r.AddCounter("t_events_total", "Events.\nSecond line \\ with a backslash.").Add(3);
  auto& byCode = r.Counters("t_requests_total", "Requests.", {"route", "code"});
  byCode.With({"/api/v1/users/:id", "200"}).Add(2);
  // This route holds the three characters that a label value must escape: quote, backslash and
  // line feed.
  byCode.With({"/a\"b\\c\nd", "404"}).Add();
  r.AddGauge("t_active", "Active.").Add(5);
  r.AddGauge("t_active_down", "Goes below zero.").Sub(2);
  auto& h = r.AddHistogram("t_seconds", "Latency.", {0.01, 0.1, 1});
  // Buckets are cumulative: 0.005 and 0.01 make 2 at bound 0.01, 0.05 and 0.1 raise bound 0.1 to
  // 4, 0.5 raises bound 1 to 5, and 2.0 counts only in +Inf, which ends at 6.
  for (double v : {0.005, 0.01, 0.05, 0.1, 0.5, 2.0}) h.Observe(v);
  r.SetGaugeFunc("t_open", "Read at render.", [] { return 7.5; });

  const std::string text = r.Render();
  auto p = exposition::Parse(text);
  ASSERT_EQ(p.error, "") << text;
  EXPECT_EQ(p.types["t_events_total"], "counter");
  EXPECT_EQ(p.types["t_active"], "gauge");
  EXPECT_EQ(p.types["t_seconds"], "histogram");
  EXPECT_EQ(p.Value("t_events_total"), 3);
  EXPECT_EQ(p.Value("t_requests_total", {{"route", "/api/v1/users/:id"}, {"code", "200"}}), 2);
  // The code can be left out of the lookup because just one series has this route.
  EXPECT_EQ(p.Value("t_requests_total", {{"route", "/a\"b\\c\nd"}}), 1) << "escaped and read back";
  EXPECT_EQ(p.Value("t_active"), 5);
  EXPECT_EQ(p.Value("t_active_down"), -2);
  EXPECT_EQ(p.Value("t_open"), 7.5);
  // le is "less or equal": an observation on a bound counts in that bucket.
  EXPECT_EQ(p.Value("t_seconds_bucket", {{"le", "0.01"}}), 2);
  EXPECT_EQ(p.Value("t_seconds_bucket", {{"le", "0.1"}}), 4);
  EXPECT_EQ(p.Value("t_seconds_bucket", {{"le", "1"}}), 5);
  EXPECT_EQ(p.Value("t_seconds_bucket", {{"le", "+Inf"}}), 6);
  EXPECT_EQ(p.Value("t_seconds_count"), 6);
  // The six observations add up to 2.665; the tolerance takes up the rounding of binary sums.
  EXPECT_NEAR(*p.Value("t_seconds_sum"), 2.665, 1e-9);
  // Searched in the raw text, as the parser checks a HELP line's name but does not keep its words.
  // HELP escapes line feed and backslash.
  EXPECT_NE(text.find("# HELP t_events_total Events.\\nSecond line \\\\ with a backslash.\n"),
            std::string::npos)
      << text;

  // Setting the function again under its own name is allowed and replaces it. The search then
  // covers the HELP and TYPE lines too, so a bare header would fail.
  r.SetGaugeFunc("t_open", "", nullptr);
  EXPECT_EQ(r.Render().find("t_open"), std::string::npos) << "an emptied gauge function is left out";
}

TEST(Registry, CountsFromManyThreadsWithoutLoss) {
  metrics::Registry r;
  auto& fam = r.Counters("t_hits_total", "Hits.", {"node_id"});
  auto& h = r.AddHistogram("t_h", "H.", {1});
  std::vector<std::thread> threads;
  // Four of the eight threads have an odd t and count "a", the other four count "b": 4 times 20000
  // is 80000 each. Every thread observes 0.5 for half of its rounds, so 80000 observations fall
  // within bound 1 and all 160000 reach the count.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        fam.With({t % 2 ? "a" : "b"}).Add();  // the first call per label set races with the others
        h.Observe(i % 2 ? 0.5 : 5);
      }
    });
  }
  // Rendering waits for all threads, since the exact totals hold only once they are done.
  for (auto& t : threads) t.join();
  auto p = exposition::Parse(r.Render());
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.Value("t_hits_total", {{"node_id", "a"}}), 80000);
  EXPECT_EQ(p.Value("t_hits_total", {{"node_id", "b"}}), 80000);
  EXPECT_EQ(p.Value("t_h_bucket", {{"le", "1"}}), 80000);
  EXPECT_EQ(p.Value("t_h_count"), 160000);
}

TEST(Registry, RefusesWhatWouldBreakTheFormat) {
  metrics::Registry r;
  r.AddCounter("t_x_total", "X.");
  EXPECT_THROW(r.AddCounter("t_x_total", "again"), std::logic_error);
  EXPECT_THROW(r.AddGauge("t-bad", "dash"), std::logic_error);
  // le is the label that carries a histogram's bucket bound, so a family may not claim it.
  EXPECT_THROW(r.Counters("t_y_total", "Y.", {"le"}), std::logic_error);
  // Bounds have to ascend, or the cumulative buckets would make no sense.
  EXPECT_THROW(r.AddHistogram("t_z", "Z.", {1, 0.5}), std::logic_error);
  // A gauge function may replace an earlier one, as the first test does, but not take over a
  // counter's name.
  EXPECT_THROW(r.SetGaugeFunc("t_x_total", "clash", [] { return 1.0; }), std::logic_error);
  auto& two = r.Counters("t_two_total", "Two labels.", {"a", "b"});
  // The number of values has to match the number of label names given at registration.
  EXPECT_THROW(two.With({"only one"}), std::logic_error);
}

// The service's own registry is valid as it stands at start: every series is
// there at 0, and no label names a user.
TEST(ServiceMetrics, StartsValidWithEverySeries) {
  // This registry is shared by the whole process, so the exact values below hold only while no
  // other test in this binary adds to it.
  auto& m = metrics::Service();
  m.SetBuildInfo("1.2.3", "abc123");
  m.HTTPRequest("BREW", "/x/:id", 418);
  auto p = exposition::Parse(m.registry.Render());
  ASSERT_EQ(p.error, "");
  for (const char* name : {"quorvel_socks5_connections_active", "quorvel_socks5_connections_total",
                           "quorvel_http_connections_active", "quorvel_http_connections_total",
                           "quorvel_socks5_logins_total", "quorvel_node_selection_seconds_count",
                           "quorvel_db_call_seconds_count", "quorvel_db_pool_connections_in_use"}) {
    // Passes only if exactly one series has the name, because Value is empty on several as well.
    // For the histograms _count is asked, as no sample bears the bare family name.
    EXPECT_TRUE(p.Value(name).has_value()) << name;
  }
  for (const char* reason : {"credentials", "throttled", "disabled", "expired", "quota", "database"})
    EXPECT_EQ(p.Value("quorvel_socks5_login_failures_total", {{"reason", reason}}), 0) << reason;
  // An absent series would fail here too: an empty optional does not equal 0.
  EXPECT_EQ(p.Value("quorvel_relay_bytes_total", {{"direction", "up"}}), 0);
  EXPECT_EQ(p.Value("quorvel_relay_bytes_total", {{"direction", "down"}}), 0);
  EXPECT_EQ(p.Value("quorvel_build_info", {{"version", "1.2.3"}, {"commit", "abc123"}}), 1);
  EXPECT_EQ(
      p.Value("quorvel_http_requests_total", {{"method", "OTHER"}, {"route", "/x/:id"}, {"code", "418"}}), 1)
      << "an unusual method is not a label value of its own";
  // Goes through the labels of every rendered sample, so a metric added later is covered without a
  // change here.
  for (const auto& s : p.samples) {
    for (const auto& [k, v] : s.labels) EXPECT_TRUE(k != "user" && k != "username") << s.name;
  }
}

}  // namespace
