// The four deviations of phase data straight from their formulas, term by term over every time
// kept in memory, in long double: what the streaming sums of the recording core are held against.
// A term from x(a) to x(b) is left out when a time k with a < k <= b follows a gap; tau0 is the
// mean of the intervals that end at no gap.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace pelcor::testing {

enum class DirectKind { kAllan, kModified, kTime, kHadamard };

struct DirectPoint {
  long double tau = 0;    // seconds
  long double value = 0;  // seconds for the time deviation
  uint64_t terms = 0;
};

// `gap[k]`: time k follows a gap (empty: none). The point at this m, terms 0 when none is kept.
inline DirectPoint DirectDeviation(const std::vector<int64_t>& x, const std::vector<bool>& gap,
                                   DirectKind kind, uint64_t m, long double seconds_per_unit) {
  const uint64_t n = x.size();
  std::vector<uint64_t> gaps_up_to(n, 0);  // gaps at 1 .. k
  long double interval_sum = 0;
  uint64_t intervals = 0;
  for (uint64_t k = 1; k < n; ++k) {
    const bool g = !gap.empty() && gap[k];
    gaps_up_to[k] = gaps_up_to[k - 1] + (g ? 1 : 0);
    if (!g) {
      interval_sum += static_cast<long double>(x[k] - x[k - 1]);
      ++intervals;
    }
  }
  const auto spans_gap = [&](uint64_t a, uint64_t b) { return gaps_up_to[b] != gaps_up_to[a]; };
  const auto at = [&](uint64_t i) { return static_cast<long double>(x[i]); };
  DirectPoint point;
  if (intervals == 0) return point;
  const long double tau = static_cast<long double>(m) * interval_sum / static_cast<long double>(intervals);
  long double sum = 0;
  if (kind == DirectKind::kAllan) {
    for (uint64_t i = 0; i + 2 * m < n; ++i) {
      if (spans_gap(i, i + 2 * m)) continue;
      const long double d = at(i + 2 * m) - 2 * at(i + m) + at(i);
      sum += d * d;
      ++point.terms;
    }
    sum /= 2 * tau * tau;
  } else if (kind == DirectKind::kHadamard) {
    for (uint64_t i = 0; i + 3 * m < n; ++i) {
      if (spans_gap(i, i + 3 * m)) continue;
      const long double d = at(i + 3 * m) - 3 * at(i + 2 * m) + 3 * at(i + m) - at(i);
      sum += d * d;
      ++point.terms;
    }
    sum /= 6 * tau * tau;
  } else {
    for (uint64_t j = 0; j + 3 * m <= n; ++j) {
      if (spans_gap(j, j + 3 * m - 1)) continue;
      long double inner = 0;
      for (uint64_t i = j; i < j + m; ++i) inner += at(i + 2 * m) - 2 * at(i + m) + at(i);
      sum += inner * inner;
      ++point.terms;
    }
    sum /= 2 * static_cast<long double>(m * m) * tau * tau;
  }
  if (point.terms == 0) return point;
  point.tau = tau * seconds_per_unit;
  point.value = std::sqrt(sum / static_cast<long double>(point.terms));
  if (kind == DirectKind::kTime) point.value *= point.tau / std::sqrt(3.0L);
  return point;
}

}  // namespace pelcor::testing
