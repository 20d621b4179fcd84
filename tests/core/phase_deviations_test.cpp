// The four deviations as their times arrive, held against the formulas evaluated term by term over
// the whole run kept in memory: jittered runs of several kinds, at every m the run allows, with a
// ring small enough to lap many times, and runs with gaps whose terms across a gap are left out.
#include "pelcor/phase_deviations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "direct_deviations.h"

namespace {

using pelcor::Deviation;
using pelcor::PhaseDeviations;
using pelcor::testing::DirectDeviation;
using pelcor::testing::DirectKind;
using pelcor::testing::DirectPoint;

constexpr double kSecondsPerTick = 1e-7;

enum class Noise { kWhitePhase, kRandomWalk, kDrift, kHugeIntervals, kHugeDrift };

struct Case {
  const char* name;
  Noise noise;
  int times;
  int max_octave;
  std::set<int> gaps;  // indexes of the times that follow a gap
  int gap_every = 0;   // and every time whose index is a multiple of this
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Capture times of a run of about 1000 ticks a step, never decreasing.
std::vector<int64_t> Times(const Case& c) {
  std::mt19937_64 random(static_cast<uint64_t>(c.times) * 31 + static_cast<uint64_t>(c.noise));
  std::uniform_int_distribution<int64_t> jitter(-40, 40);
  std::vector<int64_t> x;
  for (int i = 0; i < c.times; ++i) {
    switch (c.noise) {
      case Noise::kWhitePhase:  // each time off its grid point by an independent jitter
        x.push_back(1000 * int64_t{i} + 50 + jitter(random));
        break;
      case Noise::kRandomWalk:  // each interval jittered: the jitter adds up
        x.push_back(i == 0 ? 0 : x.back() + 1000 + jitter(random));
        break;
      case Noise::kDrift:  // the intervals grow steadily, with jitter on top
        x.push_back(i == 0 ? 0 : x.back() + 1000 + i / 8 + jitter(random));
        break;
      // Intervals of 2^40 units: m times the span of 3m times passes 2^62 from m = 1024 on, where
      // the modified deviation's window is summed in 128 bits.
      case Noise::kHugeIntervals:
        x.push_back(i == 0 ? 0 : x.back() + (int64_t{1} << 40) + jitter(random) * (int64_t{1} << 24));
        break;
      // 2^30 i^2: the window at m = 2048 sums to 2 2^30 m^3 = 2^64, beyond 64 bits, and its square
      // beyond 128.
      case Noise::kHugeDrift:
        x.push_back((int64_t{1} << 30) * i * i + 50 + jitter(random));
        break;
    }
  }
  return x;
}

std::vector<bool> GapFlags(const Case& c) {
  std::vector<bool> gap(static_cast<std::size_t>(c.times), false);
  for (int k : c.gaps) gap[static_cast<std::size_t>(k)] = true;
  for (int k = c.gap_every; c.gap_every > 0 && k < c.times; k += c.gap_every)
    gap[static_cast<std::size_t>(k)] = true;
  return gap;
}

class PhaseDeviationsTable : public testing::TestWithParam<Case> {};

TEST_P(PhaseDeviationsTable, EveryDeviationIsItsFormulaAtEveryOctave) {
  const Case& c = GetParam();
  const std::vector<int64_t> x = Times(c);
  const std::vector<bool> gap = GapFlags(c);
  PhaseDeviations deviations(c.max_octave);
  for (std::size_t i = 0; i < x.size(); ++i) deviations.Add(x[i], gap[i]);
  EXPECT_EQ(deviations.count(), x.size());
  EXPECT_EQ(deviations.gaps(), static_cast<uint64_t>(std::count(gap.begin() + 1, gap.end(), true)));

  for (const auto& [kind, direct_kind] : {std::pair{Deviation::kAllan, DirectKind::kAllan},
                                          std::pair{Deviation::kModified, DirectKind::kModified},
                                          std::pair{Deviation::kTime, DirectKind::kTime},
                                          std::pair{Deviation::kHadamard, DirectKind::kHadamard}}) {
    SCOPED_TRACE(std::string(pelcor::DeviationTitle(kind)));
    const std::vector<PhaseDeviations::Point> points = deviations.Points(kind, kSecondsPerTick);
    uint64_t m = 1;
    for (const PhaseDeviations::Point& point : points) {
      SCOPED_TRACE(testing::Message() << "m " << m);
      ASSERT_EQ(point.m, m);
      const DirectPoint expected = DirectDeviation(x, gap, direct_kind, m, kSecondsPerTick);
      EXPECT_EQ(point.terms, expected.terms);
      EXPECT_NEAR(point.tau, static_cast<double>(expected.tau), 1e-13 * point.tau);
      EXPECT_NEAR(point.value, static_cast<double>(expected.value),
                  1e-11 * static_cast<double>(expected.value));
      m *= 2;
    }
    // The points end at the cap or at the first m with fewer than ten terms kept, not before.
    const bool capped = m > (uint64_t{1} << c.max_octave);
    EXPECT_TRUE(capped || DirectDeviation(x, gap, direct_kind, m, kSecondsPerTick).terms < 10)
        << "stopped at m " << m;
    EXPECT_GE(points.size(), 2u) << "a case too short to show anything";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PhaseDeviationsTable,
    testing::Values(Case{"WhitePhase", Noise::kWhitePhase, 3000, 16, {}},
                    Case{"RandomWalk", Noise::kRandomWalk, 3000, 16, {}},
                    Case{"Drift", Noise::kDrift, 2500, 16, {}},
                    Case{"HugeIntervals", Noise::kHugeIntervals, 7000, 12, {3000}},
                    Case{"HugeDrift", Noise::kHugeDrift, 6200, 11, {}},
                    // A ring of 12 times for m up to 4: it laps hundreds of times.
                    Case{"SmallCapRingLaps", Noise::kRandomWalk, 2000, 2, {}},
                    // Gaps at the run's second time, twice in a row, and at its last time.
                    Case{"Gaps", Noise::kRandomWalk, 3000, 16, {1, 700, 701, 1500, 2999}},
                    Case{"GapsInASmallRing", Noise::kWhitePhase, 2000, 3, {5, 300, 1200}},
                    // Gaps every 40 times: no term of m >= 16 is kept, and the points end early.
                    Case{"GapEvery40", Noise::kWhitePhase, 3000, 16, {}, 40}),
    [](const testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

// A linear drift of frequency (phase growing with the square of time) is what the Hadamard
// deviation is blind to: its third differences vanish exactly, while the Allan and modified Allan
// deviations grow with tau.
TEST(PhaseDeviations, TheHadamardDeviationIgnoresALinearFrequencyDrift) {
  PhaseDeviations deviations(8);
  for (int64_t i = 0; i < 2000; ++i) deviations.Add(1000 * i + 3 * i * i);
  for (const PhaseDeviations::Point& point : deviations.Points(Deviation::kHadamard, 1e-7)) {
    EXPECT_EQ(point.value, 0.0) << point.m;
  }
  const std::vector<PhaseDeviations::Point> allan = deviations.Points(Deviation::kAllan, 1e-7);
  const std::vector<PhaseDeviations::Point> modified = deviations.Points(Deviation::kModified, 1e-7);
  ASSERT_GE(allan.size(), 8u);
  ASSERT_GE(modified.size(), 8u);
  EXPECT_GT(allan.back().value, allan.front().value);
  EXPECT_GT(modified.back().value, modified.front().value);
}

// Only the deviations asked for are given (the time deviation brings the modified one), and their
// figures are those of the full set; figures asked for in the middle of the run change nothing.
TEST(PhaseDeviations, ASubsetOrFiguresAskedForMeanwhileGiveTheSameFigures) {
  PhaseDeviations all(6);
  PhaseDeviations allan(6, pelcor::DeviationBit(Deviation::kAllan));
  PhaseDeviations time(6, pelcor::DeviationBit(Deviation::kTime));
  PhaseDeviations watched(6);
  std::mt19937_64 random(5);
  int64_t t = 0;
  for (int i = 0; i < 1500; ++i) {
    t += 990 + static_cast<int64_t>(random() % 21);
    for (PhaseDeviations* d : {&all, &allan, &time, &watched}) d->Add(t, i == 900);
    if (i < 300 || i % 97 == 0) (void)watched.Points(Deviation::kHadamard, 1e-7);  // only the figures matter
  }
  for (const Deviation kind : {Deviation::kAllan, Deviation::kModified, Deviation::kHadamard}) {
    const std::vector<PhaseDeviations::Point> a = all.Points(kind, 1e-7), w = watched.Points(kind, 1e-7);
    ASSERT_EQ(a.size(), w.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].value, w[i].value) << i;
  }
  const auto same = [](const std::vector<PhaseDeviations::Point>& a,
                       const std::vector<PhaseDeviations::Point>& b) {
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].value, b[i].value) << i;
      EXPECT_EQ(a[i].terms, b[i].terms) << i;
    }
  };
  same(allan.Points(Deviation::kAllan, 1e-7), all.Points(Deviation::kAllan, 1e-7));
  same(time.Points(Deviation::kTime, 1e-7), all.Points(Deviation::kTime, 1e-7));
  same(time.Points(Deviation::kModified, 1e-7), all.Points(Deviation::kModified, 1e-7));
  EXPECT_TRUE(allan.Points(Deviation::kModified, 1e-7).empty());
  EXPECT_TRUE(allan.Points(Deviation::kHadamard, 1e-7).empty());
  EXPECT_TRUE(time.Points(Deviation::kAllan, 1e-7).empty());

  all.Clear();
  EXPECT_EQ(all.count(), 0u);
  EXPECT_EQ(all.gaps(), 0u);
  EXPECT_TRUE(all.Points(Deviation::kAllan, 1e-7).empty());
}

// No figures until there are ten terms at m = 1, or while no time passes; none from a run whose
// every interval ends at a gap.
TEST(PhaseDeviations, TooFewTimesOrNoTimeGiveNoPoints) {
  for (const Deviation kind :
       {Deviation::kAllan, Deviation::kModified, Deviation::kTime, Deviation::kHadamard}) {
    SCOPED_TRACE(std::string(pelcor::DeviationTitle(kind)));
    const uint64_t fewest = PhaseDeviations::MinTimes(kind);
    PhaseDeviations d(4);
    for (uint64_t i = 0; i + 1 < fewest; ++i) d.Add(static_cast<int64_t>(i * 1000 + i % 3));
    EXPECT_TRUE(d.Points(kind, 1e-7).empty());
    d.Add(static_cast<int64_t>((fewest - 1) * 1000));
    ASSERT_EQ(d.Points(kind, 1e-7).size(), 1u);
    EXPECT_EQ(d.Points(kind, 1e-7)[0].terms, 10u);

    PhaseDeviations still(4), all_gaps(4);
    for (int i = 0; i < 100; ++i) {
      still.Add(5);
      all_gaps.Add(i * 1000, true);
    }
    EXPECT_TRUE(still.Points(kind, 1e-7).empty());
    EXPECT_TRUE(all_gaps.Points(kind, 1e-7).empty());
  }
}

// The sums of squares are exact far beyond 128 bits: the words of known squares and their carries.
TEST(SquareSum, SquaresAndCarriesAreExact) {
  using U = pelcor::UInt128;
  const pelcor::Int128 two64 = pelcor::Int128{1} << 64;
  struct Sum {
    std::vector<pelcor::Int128> values;
    U low, high;
  };
  const std::vector<Sum> sums = {
      {{3, -4}, 25, 0},
      // (-2^63)^2 = 2^126, four times over: the low word carries into the high one.
      {{INT64_MIN, INT64_MIN, INT64_MIN}, U{3} << 126, 0},
      {{INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN}, 0, 1},
      // (2^64 + 3)^2 = 2^128 + 6 2^64 + 9.
      {{-(two64 + 3)}, (U{6} << 64) + 9, 1},
      // (2^100)^2 = 2^200, and (2^126 + 2^64)^2 = 2^252 + 2^191 + 2^128.
      {{pelcor::Int128{1} << 100}, 0, U{1} << 72},
      {{(pelcor::Int128{1} << 126) + two64}, 0, (U{1} << 124) + (U{1} << 63) + 1},
      // (2^64 - 1)^2 = 2^128 - 2^65 + 1, twice: 2^128 + (2^128 - 2^66 + 2).
      {{two64 - 1, two64 - 1}, (U{0} - (U{1} << 66)) + 2, 1},
  };
  for (std::size_t i = 0; i < sums.size(); ++i) {
    pelcor::SquareSum sum;
    for (const pelcor::Int128 v : sums[i].values) sum.Add(v);
    EXPECT_TRUE(sum.low() == sums[i].low) << i;
    EXPECT_TRUE(sum.high() == sums[i].high) << i;
  }
  pelcor::SquareSum big;
  big.Add(pelcor::Int128{1} << 100);
  EXPECT_EQ(big.value(), std::ldexp(1.0L, 200));
}

}  // namespace
