/*
 * Derives summary figures and a histogram from an IntervalSet, all in tenths of a microsecond.
 * When the set's table does not hold a needed value, these functions go back over the data through
 * an IntervalPass. A failing pass, or a pass whose values no longer match the set, yields nullopt.
 * The file also holds the fixed-point text and rounding helpers.
 */
#include "pelcor/interval_statistics.h"

#include <algorithm>

namespace pelcor {

// Seven decimals turn tenths of a microsecond into seconds, so 15 becomes "0.0000015 s".
std::string SecondsText(int64_t tenths_of_us) {
  return FixedText(tenths_of_us, 7) + " s";
}

// For a positive numerator and denominator, an exact half rounds to the even quotient: 5/2 gives 2
// and 7/2 gives 4.
Int128 RoundedQuotient(Int128 numerator, Int128 denominator) {
  Int128 q = numerator / denominator;
  const Int128 r = numerator % denominator;
  if (2 * r > denominator || (2 * r == denominator && q % 2 != 0)) ++q;
  return q;
}

std::string FixedText(Int128 value, int decimals) {
  const bool negative = value < 0;
  if (negative) value = -value;
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  while (digits.size() < static_cast<std::size_t>(decimals) + 1) digits.push_back('0');
  std::reverse(digits.begin(), digits.end());
  if (decimals > 0) digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
  return negative ? "-" + digits : digits;
}

std::optional<Statistics> ComputeStatistics(const IntervalSet& intervals, const IntervalPass& pass) {
  Statistics stats;
  stats.count = intervals.count();
  // An empty set returns figures with only the count filled in.
  if (stats.count == 0) return stats;
  stats.sum = intervals.sum();
  stats.minimum = intervals.minimum();
  stats.maximum = intervals.maximum();
  stats.std_deviation = intervals.StdDeviation();
  const auto kth = [&](uint64_t k) -> std::optional<int64_t> {
    if (const std::optional<int64_t> in_table = intervals.KthInTable(k)) return in_table;
    return SelectKth(k, stats.minimum, stats.maximum, pass);
  };
  // median_twice is the sum of the two middle values, so an even count needs no halving. A count
  // of 4 uses ranks 1 and 2, and a count of 5 uses rank 2 twice.
  const uint64_t half = stats.count / 2;
  const std::optional<int64_t> upper = kth(half);
  const std::optional<int64_t> lower = stats.count % 2 == 1 ? upper : kth(half - 1);
  if (!upper || !lower) return std::nullopt;
  stats.median_twice = *lower + *upper;
  return stats;
}

std::optional<std::vector<HistogramBin>> Histogram(const IntervalSet& intervals, int bins, int64_t resolution,
                                                   const IntervalPass& pass) {
  // Each bin's width is a whole multiple of resolution. With min 0, max 95, resolution 10 and 3
  // bins, steps is 10 and width is 40, giving 3 bins: 0–30, 40–70 and 80–95.
  if (intervals.count() == 0 || bins < 1 || resolution < 1) return std::vector<HistogramBin>{};
  const int64_t minimum = intervals.minimum(), maximum = intervals.maximum();
  const int64_t steps = (maximum - minimum) / resolution + 1;
  const int64_t width = (steps + bins - 1) / bins * resolution;
  const int64_t used = (maximum - minimum) / width + 1;
  std::vector<HistogramBin> result(static_cast<std::size_t>(used));
  for (int64_t i = 0; i < used; ++i) {
    result[static_cast<std::size_t>(i)].low = minimum + i * width;
    result[static_cast<std::size_t>(i)].high = std::min(minimum + (i + 1) * width - resolution, maximum);
  }
  const auto add = [&](int64_t value, uint64_t how_many) {
    result[static_cast<std::size_t>((value - minimum) / width)].count += how_many;
  };
  intervals.ForEachInTable(add);
  // A pass is needed only for values held outside the table. The InTable check keeps table values
  // from being counted twice, and a value outside the extremes means the data changed.
  if (intervals.outside() == 0) return result;
  bool same_values = true;
  const bool passed = pass([&](int64_t value) {
    if (value < minimum || value > maximum) {
      same_values = false;
    } else if (!intervals.InTable(value)) {
      add(value, 1);
    }
  });
  if (!passed || !same_values) return std::nullopt;
  return result;
}

}  // namespace pelcor
