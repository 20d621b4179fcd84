/*
 * Keeps the running figures of a set of int64 intervals (count, extremes and the sums behind the
 * deviation) along with a table of counts centred on the first value, and answers rank queries
 * from it. A rank that falls inside the table is found by walking the table's counts. SelectKth
 * finds any other rank by calling a caller-supplied pass over all the values repeatedly, each time
 * narrowing a value range.
 */
#include "pelcor/interval_set.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace pelcor {

// Resets both extremes to the first value and allocates a zeroed table of kSpan counts, whose
// lowest slot stands for base_.
void IntervalSet::Start(int64_t first) {
  centre_ = first;
  minimum_ = maximum_ = first;
  // The table is centred on the first value, clear of the ends of int64_t.
  const int64_t half = static_cast<int64_t>(kSpan / 2);
  // Near the bottom of int64_t, base_ clamps to the minimum instead of wrapping, so first - half
  // is computed only when it cannot overflow.
  base_ =
      first > std::numeric_limits<int64_t>::min() + half ? first - half : std::numeric_limits<int64_t>::min();
  counts_.reset(static_cast<uint64_t*>(std::calloc(kSpan, sizeof(uint64_t))));
}

long double IntervalSet::StdDeviation() const {
  // A single value has no sample deviation, so this returns 0 for zero or one value.
  if (count_ < 2) return 0;
  // n * sum_d2 - sum_d^2 is n (n - 1) times the sample variance: exact while it fits 128 bits.
  const auto n = static_cast<Int128>(count_);
  Int128 n_sum_d2 = 0, sum_d_squared = 0;
  long double variance = 0;
  // __builtin_mul_overflow returns true when the product does not fit; only then is the
  // long-double form below used.
  if (!__builtin_mul_overflow(n, sum_d2_, &n_sum_d2) &&
      !__builtin_mul_overflow(sum_d_, sum_d_, &sum_d_squared)) {
    variance = static_cast<long double>(n_sum_d2 - sum_d_squared) /
               (static_cast<long double>(n) * static_cast<long double>(n - 1));
  } else {
    // This is the same quantity, sum_d2 - sum_d^2 / n over n - 1, but rounded at each step.
    const auto nl = static_cast<long double>(n);
    const long double mean_d = static_cast<long double>(sum_d_) / nl;
    variance = (static_cast<long double>(sum_d2_) - mean_d * static_cast<long double>(sum_d_)) / (nl - 1.0L);
  }
  // Rounding in either branch can leave a tiny negative variance, which is clamped before the
  // root.
  return std::sqrt(std::max(variance, 0.0L));
}

// k is a 0-based rank over all count_ values. The below_ values under the table take the lowest
// ranks and the above_ values take the highest. With below_ = 2, count_ = 10 and above_ = 1, only
// k from 2 to 8 is answered.
std::optional<int64_t> IntervalSet::KthInTable(uint64_t k) const {
  if (k < below_ || k >= count_ - above_) return std::nullopt;
  k -= below_;
  std::optional<int64_t> found;
  ForEachInTable([&](int64_t value, uint64_t how_many) {
    if (found) return;
    // Each slot's count is subtracted until k lands inside a slot.
    if (k < how_many) {
      found = value;
    } else {
      k -= how_many;
    }
  });
  return found;
}

// Each round counts one pass into at most 2^16 equal buckets over [low, high], moves to the bucket
// holding the rank, and stops at width 1. With a span of 2^20, width 16 leaves a span of 16 for
// the next round, which then has width 1.
std::optional<int64_t> SelectKth(uint64_t k, int64_t low, int64_t high, const IntervalPass& pass) {
  constexpr uint64_t kBuckets = uint64_t{1} << 16;
  for (;;) {
    // The span is computed unsigned, so high - low cannot overflow signed arithmetic.
    const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
    const uint64_t width = span / kBuckets + (span % kBuckets != 0 ? 1 : 0);
    std::vector<uint64_t> counts(static_cast<std::size_t>(span / width + (span % width != 0 ? 1 : 0)));
    uint64_t below = 0;
    const bool done = pass([&](int64_t value) {
      if (value < low) {
        ++below;
      } else if (value <= high) {
        ++counts[static_cast<std::size_t>((static_cast<uint64_t>(value) - static_cast<uint64_t>(low)) /
                                          width)];
      }
    });
    // A failed pass, or a count below low that disagrees with the earlier round, gives no answer.
    if (!done || k < below) return std::nullopt;
    uint64_t rank = k - below;
    std::size_t bucket = 0;
    while (bucket < counts.size() && rank >= counts[bucket]) rank -= counts[bucket++];
    if (bucket == counts.size()) return std::nullopt;  // fewer values than k: not the same values
    low = static_cast<int64_t>(static_cast<uint64_t>(low) + bucket * width);
    if (width == 1) return low;
    // The new high is the chosen bucket's last value, capped at the old high, because the last
    // bucket may be short.
    high = std::min(high, static_cast<int64_t>(static_cast<uint64_t>(low) + width - 1));
  }
}

}  // namespace pelcor
