// The Prometheus text exposition as a scraper parses it.
#include "lib/monitor/prometheus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/monitor/monitor.h"

namespace farrowlink::monitor::prometheus {
namespace {

TEST(PrometheusExposition, LabelValuesEscapeBackslashQuoteAndLineFeed) {
  struct Case {
    std::string value;
    std::string written;
  };
  // The last but one case combines all three escapes: a backslash, a quote and a line feed come
  // out as six characters. A tab is not escaped.
  const Case cases[] = {
      {"plain", "plain"},
      {R"(C:\dir)", R"(C:\\dir)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"tab\tstays", "tab\tstays"},
  };
  for (const Case& c : cases) {
    Registry registry;
    registry.AddCounter("x_total", "X.", {{"reason", c.value}}).Add(3);
    // The line feed at the end of the searched text pins the value to 3; without it 30 would match
    // too.
    EXPECT_NE(registry.Render().find("x_total{reason=\"" + c.written + "\"} 3\n"), std::string::npos)
        << "value " << c.value << " rendered:\n"
        << registry.Render();
  }
}

TEST(PrometheusExposition, FamiliesHaveOneHelpAndTypeAndASeriesPerLabelSet) {
  Registry registry;
  // Help text has its backslash and line feed escaped as well, and the text of the first
  // registration stays for the whole family.
  registry.AddCounter("a_total", "Things\\done\nhere.", {{"transport", "tcp"}}).Add(2);
  // A series is written from the moment it is registered, so this one shows 0 though nothing was
  // added to it.
  registry.AddCounter("a_total", "ignored", {{"transport", "udp"}});
  // The same name and labels lead back to the existing counter, so 2 and 1 add up to 3 on one
  // line.
  registry.AddCounter("a_total", "ignored", {{"transport", "tcp"}}).Add(1);  // the same series again
  registry.AddGauge("b", "A gauge.").Set(-4);
  EXPECT_EQ(registry.Render(),
            "# HELP a_total Things\\\\done\\nhere.\n"
            "# TYPE a_total counter\n"
            "a_total{transport=\"tcp\"} 3\n"
            "a_total{transport=\"udp\"} 0\n"
            "# HELP b A gauge.\n"
            "# TYPE b gauge\n"
            "b -4\n");
}

TEST(PrometheusExposition, HistogramBucketsAreCumulativeEndingInInfWithSumAndCount) {
  Registry registry;
  Histogram& histogram = registry.AddHistogram("d_seconds", "D.", {0.001, 0.01, 0.1}, {{"kind", "k"}});
  // The values 0.0005 and 0.001 fall in the first bucket, giving 2; 0.005 raises the next to 3 and
  // 0.05 the third to 4. 2.0 is above every bound and counts only under +Inf, giving 5, but it
  // still enters the sum of 2.0565.
  for (const double seconds : {0.0005, 0.001, 0.005, 0.05, 2.0}) histogram.Observe(seconds);
  EXPECT_EQ(registry.Render(),
            "# HELP d_seconds D.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{kind=\"k\",le=\"0.001\"} 2\n"  // the bound itself falls in its bucket
            "d_seconds_bucket{kind=\"k\",le=\"0.01\"} 3\n"
            "d_seconds_bucket{kind=\"k\",le=\"0.1\"} 4\n"
            "d_seconds_bucket{kind=\"k\",le=\"+Inf\"} 5\n"
            "d_seconds_sum{kind=\"k\"} 2.0565\n"
            "d_seconds_count{kind=\"k\"} 5\n");
}

// 0.0001 must come out in its short form, without the further digits of its binary value, and the
// special values use the spellings of the exposition format.
TEST(PrometheusExposition, ValuesReadBackExactly) {
  EXPECT_EQ(FormatValue(1), "1");
  EXPECT_EQ(FormatValue(0.0001), "0.0001");
  EXPECT_EQ(FormatValue(1e21), "1e+21");
  EXPECT_EQ(FormatValue(INFINITY), "+Inf");
  EXPECT_EQ(FormatValue(-INFINITY), "-Inf");
  EXPECT_EQ(FormatValue(NAN), "NaN");
}

// Media types match without regard to case. A wildcard alone does not ask for the exposition, nor
// does text/plain listed at a lower weight beside text/html, while the scraper's list counts
// although it ends in a wildcard.
TEST(PrometheusExposition, AcceptChoosesTheExpositionOnlyForScrapers) {
  struct Case {
    const char* accept;
    bool exposition;
  };
  const Case cases[] = {
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       true},                                    // Prometheus's scraper
      {"text/plain", true},                      // curl -H 'Accept: text/plain'
      {"Text/Plain; version=0.0.4", true},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},  // a browser
      {"text/html,text/plain;q=0.8", false},
      {"*/*", false},  // curl's default keeps the dashboard it always had
      {"", false},
      {"application/json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WantsExposition(c.accept), c.exposition) << c.accept;
}

}  // namespace
}  // namespace farrowlink::monitor::prometheus
