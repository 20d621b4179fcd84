#include "pelcor/interval_statistics.h"

#include <algorithm>

namespace pelcor {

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

Statistics ComputeStatistics(IntervalSet& intervals) {
  Statistics stats;
  stats.count = intervals.count();
  if (stats.count == 0) return stats;
  stats.sum = intervals.sum();
  stats.minimum = intervals.minimum();
  stats.maximum = intervals.maximum();
  stats.std_deviation = intervals.StdDeviation();
  const uint64_t half = stats.count / 2;
  const int64_t upper = intervals.KthSmallest(half);
  stats.median_twice = stats.count % 2 == 1 ? 2 * upper : intervals.KthSmallest(half - 1) + upper;
  return stats;
}

std::vector<HistogramBin> Histogram(IntervalSet& intervals, int bins, int64_t resolution) {
  if (intervals.count() == 0 || bins < 1 || resolution < 1) return {};
  const int64_t minimum = intervals.minimum(), maximum = intervals.maximum();
  const int64_t steps = (maximum - minimum) / resolution + 1;
  const int64_t width = (steps + bins - 1) / bins * resolution;
  const int64_t used = (maximum - minimum) / width + 1;
  std::vector<HistogramBin> result(static_cast<std::size_t>(used));
  for (int64_t i = 0; i < used; ++i) {
    result[static_cast<std::size_t>(i)].low = minimum + i * width;
    result[static_cast<std::size_t>(i)].high = std::min(minimum + (i + 1) * width - resolution, maximum);
  }
  intervals.ForEachDistinct([&](int64_t value, uint64_t how_many) {
    result[static_cast<std::size_t>((value - minimum) / width)].count += how_many;
  });
  return result;
}

}  // namespace pelcor
