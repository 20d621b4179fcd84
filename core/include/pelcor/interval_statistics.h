// Exact figures and a histogram of a set of intervals (tenths of a microsecond), as `pelcor stats`
// reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelcor/interval_set.h"

namespace pelcor {

struct Statistics {
  uint64_t count = 0;
  Int128 sum = 0;  // tenths of a microsecond
  int64_t minimum = 0, maximum = 0;
  int64_t median_twice = 0;       // twice the median, which may lie half-way between two values
  long double std_deviation = 0;  // sample standard deviation (n - 1), tenths of a microsecond
};
// The median comes from the table of counts when it lies there, otherwise from SelectKth's passes
// over the same values. nullopt when a pass failed or gave other values (the file changed).
std::optional<Statistics> ComputeStatistics(const IntervalSet& intervals, const IntervalPass& pass);

// Histogram bins of equal width, a whole number of `resolution` steps, from the minimum on; the last
// one ends at the maximum. Bounds are included and in tenths of a microsecond.
struct HistogramBin {
  int64_t low = 0, high = 0;  // both included
  uint64_t count = 0;
};
// Values outside the table are binned with one pass. nullopt as for ComputeStatistics.
std::optional<std::vector<HistogramBin>> Histogram(const IntervalSet& intervals, int bins, int64_t resolution,
                                                   const IntervalPass& pass);

// `value` / 10^decimals as a decimal with exactly `decimals` decimals: FixedText(1234, 3) is "1.234".
std::string FixedText(Int128 value, int decimals);

// Tenths of a microsecond as seconds with 7 decimals: "0.1000000 s".
std::string SecondsText(int64_t tenths_of_us);

// Rounds numerator / denominator (both positive) to the nearest integer, an exact half to even.
Int128 RoundedQuotient(Int128 numerator, Int128 denominator);

}  // namespace pelcor
