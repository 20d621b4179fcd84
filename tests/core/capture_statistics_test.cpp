// The live figures of a run's captures against a plain computation over the whole sequence kept in
// memory: exact integer figures, a histogram whose bins hold exactly the intervals, and the
// deviations of the capture times against their formulas' direct evaluation, a capture after an
// overflow mark a gap.
#include "pelcor/capture_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "direct_deviations.h"

namespace {

using pelcor::Capture;
using pelcor::CaptureStatistics;
using pelcor::Int128;
using pelcor::IntervalTrend;

struct Case {
  const char* name;
  uint64_t period;       // ticks
  uint64_t jitter;       // each interval is period +- jitter, uniformly
  uint32_t first_timer;  // the first capture's timer value
  int captures;
  int overflow_at;  // index of a capture marked as following an overflow; -1: none
  int max_octave;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The intervals a sequence carries, drawn with a fixed seed.
std::vector<uint64_t> Intervals(const Case& c) {
  std::mt19937_64 random(c.period * 7919 + c.jitter);
  std::uniform_int_distribution<int64_t> spread(-static_cast<int64_t>(c.jitter),
                                                static_cast<int64_t>(c.jitter));
  std::vector<uint64_t> intervals;
  for (int i = 1; i < c.captures; ++i) intervals.push_back(c.period + static_cast<uint64_t>(spread(random)));
  return intervals;
}

class CaptureStatisticsTable : public testing::TestWithParam<Case> {};

TEST_P(CaptureStatisticsTable, FiguresHistogramAndDeviationsMatchAPlainComputation) {
  const Case& c = GetParam();
  const std::vector<uint64_t> intervals = Intervals(c);
  CaptureStatistics stats(c.max_octave);
  uint32_t timer = c.first_timer;
  stats.Add(Capture{timer, false});
  std::vector<uint64_t> counted;
  std::vector<int64_t> times{0};
  std::vector<bool> gaps{false};
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    timer += static_cast<uint32_t>(intervals[i]);  // the unit's 32-bit timer wraps
    const bool overflow = static_cast<int>(i) + 1 == c.overflow_at;
    stats.Add(Capture{timer, overflow});
    if (!overflow) counted.push_back(intervals[i]);
    times.push_back(times.back() + static_cast<int64_t>(intervals[i]));
    gaps.push_back(overflow);
  }

  ASSERT_EQ(stats.count(), counted.size());
  EXPECT_EQ(stats.overflows(), c.overflow_at >= 0 ? 1u : 0u);
  Int128 sum = 0;
  for (uint64_t v : counted) sum += v;
  EXPECT_TRUE(stats.sum() == sum);
  EXPECT_EQ(stats.minimum(), *std::min_element(counted.begin(), counted.end()));
  EXPECT_EQ(stats.maximum(), *std::max_element(counted.begin(), counted.end()));
  const long double mean = static_cast<long double>(sum) / static_cast<long double>(counted.size());
  long double squares = 0;
  for (uint64_t v : counted)
    squares += (static_cast<long double>(v) - mean) * (static_cast<long double>(v) - mean);
  const long double deviation = std::sqrt(squares / static_cast<long double>(counted.size() - 1));
  EXPECT_NEAR(static_cast<double>(stats.StdDeviation()), static_cast<double>(deviation),
              1e-9 * static_cast<double>(deviation) + 1e-12);
  EXPECT_NEAR(static_cast<double>(stats.MeanFrequency(1e-7L)), static_cast<double>(1e7L / mean),
              1e-9 * static_cast<double>(1e7L / mean));

  // Every interval lies in the bin that counts it, and the range is no wider than it must be.
  const uint64_t width = stats.histogram_width();
  std::vector<uint64_t> bins(CaptureStatistics::kHistogramBins, 0);
  for (uint64_t v : counted) {
    const int64_t offset = static_cast<int64_t>(v) - stats.histogram_low();
    ASSERT_GE(offset, 0) << v;
    ASSERT_LT(offset / static_cast<int64_t>(width), CaptureStatistics::kHistogramBins) << v;
    ++bins[static_cast<std::size_t>(offset / static_cast<int64_t>(width))];
  }
  EXPECT_EQ(stats.histogram(), bins);
  EXPECT_LE((stats.maximum() - stats.minimum()) / width * 4,
            uint64_t{CaptureStatistics::kHistogramBins} * 2 + 4)
      << "width " << width;

  // The capture after the overflow is a gap: each deviation keeps the terms that do not span it.
  EXPECT_EQ(stats.deviations().gaps(), stats.overflows());
  using pelcor::testing::DirectKind;
  for (const auto& [kind, direct_kind] : {std::pair{pelcor::Deviation::kAllan, DirectKind::kAllan},
                                          std::pair{pelcor::Deviation::kModified, DirectKind::kModified},
                                          std::pair{pelcor::Deviation::kTime, DirectKind::kTime},
                                          std::pair{pelcor::Deviation::kHadamard, DirectKind::kHadamard}}) {
    SCOPED_TRACE(std::string(pelcor::DeviationTitle(kind)));
    uint64_t m = 1;
    for (const pelcor::PhaseDeviations::Point& point : stats.deviations().Points(kind, 1e-7)) {
      SCOPED_TRACE(testing::Message() << "m " << point.m);
      ASSERT_EQ(point.m, m);
      const pelcor::testing::DirectPoint expected =
          pelcor::testing::DirectDeviation(times, gaps, direct_kind, m, 1e-7L);
      EXPECT_EQ(point.terms, expected.terms);
      EXPECT_NEAR(point.tau, static_cast<double>(expected.tau), 1e-12 * point.tau);
      EXPECT_NEAR(point.value, static_cast<double>(expected.value),
                  1e-10 * static_cast<double>(expected.value));
      m *= 2;
    }
    // Every octave up to the cap that has ten terms, and none beyond.
    EXPECT_TRUE(m > (uint64_t{1} << c.max_octave) ||
                pelcor::testing::DirectDeviation(times, gaps, direct_kind, m, 1e-7L).terms < 10)
        << "stopped at m " << m;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CaptureStatisticsTable,
    testing::Values(Case{"Jitter", 1000, 3, 17, 5000, -1, 16},
                    // 0.3 s at 100 ns wraps the timer every 14 captures; the ring laps many times.
                    Case{"Wrap", 3'000'000, 2000, 0xfffff000u, 3000, -1, 8},
                    Case{"WideSpreadWidensTheHistogram", 50'000, 49'990, 5, 4000, -1, 16},
                    Case{"SmallCap", 100, 1, 0, 1000, -1, 2}, Case{"Overflow", 1000, 5, 3, 2000, 700, 16},
                    Case{"TooFewForAnyTau", 1000, 5, 3, 11, -1, 16}),
    [](const testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

// Each column of the trend holds exactly the extremes of its stretch of the run, whatever the run's
// length, and there are never more columns than asked for.
TEST(IntervalTrend, ColumnsAreTheExtremesOfTheirStretch) {
  for (const std::size_t length :
       {std::size_t{5}, IntervalTrend::kBuckets, IntervalTrend::kBuckets * 5 + 3}) {
    std::mt19937_64 random(length);
    std::vector<uint64_t> intervals(length);
    IntervalTrend trend;
    for (uint64_t& v : intervals) trend.Add(v = random() % 100000);
    for (const std::size_t columns :
         {std::size_t{1}, std::size_t{7}, std::size_t{640}, std::size_t{100000}}) {
      SCOPED_TRACE(testing::Message() << length << " intervals, " << columns << " columns");
      const std::vector<IntervalTrend::Column> result = trend.Columns(columns);
      ASSERT_FALSE(result.empty());
      ASSERT_LE(result.size(), columns);
      EXPECT_EQ(result.front().first, 0u);
      for (std::size_t i = 0; i < result.size(); ++i) {
        const uint64_t end = i + 1 < result.size() ? result[i + 1].first : length;
        ASSERT_LT(result[i].first, end);
        const auto [low, high] =
            std::minmax_element(intervals.begin() + static_cast<std::ptrdiff_t>(result[i].first),
                                intervals.begin() + static_cast<std::ptrdiff_t>(end));
        EXPECT_EQ(result[i].minimum, *low) << i;
        EXPECT_EQ(result[i].maximum, *high) << i;
      }
    }
  }
}

TEST(CaptureStatistics, ClearKeepsTheRunAndRestartBeginsANewOne) {
  CaptureStatistics stats;
  for (uint32_t t : {500u, 1500u, 2600u}) stats.Add(Capture{t, false});
  ASSERT_EQ(stats.count(), 2u);
  stats.Clear();
  EXPECT_EQ(stats.count(), 0u);
  stats.Add(Capture{3300, false});  // 700 ticks after the latest capture before the clear
  EXPECT_EQ(stats.count(), 1u);
  EXPECT_EQ(stats.minimum(), 700u);
  stats.Add(Capture{4000, true});
  EXPECT_EQ(stats.deviations().gaps(), 1u);
  stats.Restart();
  EXPECT_EQ(stats.deviations().gaps(), 0u);
  EXPECT_EQ(stats.deviations().count(), 0u);
  stats.Add(Capture{9000, false});  // measured from timer 0: no interval
  EXPECT_EQ(stats.count(), 0u);
  EXPECT_EQ(stats.captures(), 1u);
}

}  // namespace
