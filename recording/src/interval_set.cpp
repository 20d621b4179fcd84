#include "pelcor/interval_set.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelcor {

void IntervalSet::Start(int64_t first) {
  centre_ = first;
  minimum_ = maximum_ = first;
  // The table is centred on the first value, clear of the ends of int64_t.
  const int64_t half = static_cast<int64_t>(kSpan / 2);
  base_ =
      first > std::numeric_limits<int64_t>::min() + half ? first - half : std::numeric_limits<int64_t>::min();
  counts_.reset(static_cast<uint64_t*>(std::calloc(kSpan, sizeof(uint64_t))));
}

long double IntervalSet::StdDeviation() const {
  if (count_ < 2) return 0;
  // n * sum_d2 - sum_d^2 is n (n - 1) times the sample variance: exact while it fits 128 bits.
  const auto n = static_cast<Int128>(count_);
  Int128 n_sum_d2 = 0, sum_d_squared = 0;
  long double variance = 0;
  if (!__builtin_mul_overflow(n, sum_d2_, &n_sum_d2) &&
      !__builtin_mul_overflow(sum_d_, sum_d_, &sum_d_squared)) {
    variance = static_cast<long double>(n_sum_d2 - sum_d_squared) /
               (static_cast<long double>(n) * static_cast<long double>(n - 1));
  } else {
    const auto nl = static_cast<long double>(n);
    const long double mean_d = static_cast<long double>(sum_d_) / nl;
    variance = (static_cast<long double>(sum_d2_) - mean_d * static_cast<long double>(sum_d_)) / (nl - 1.0L);
  }
  return std::sqrt(std::max(variance, 0.0L));
}

void IntervalSet::SortOthers() {
  if (!sorted_) std::sort(others_.begin(), others_.end());
  sorted_ = true;
}

int64_t IntervalSet::KthSmallest(uint64_t k) {
  int64_t found = maximum_;
  bool done = false;
  ForEachDistinct([&](int64_t value, uint64_t how_many) {
    if (done) return;
    if (k < how_many) {
      found = value;
      done = true;
    } else {
      k -= how_many;
    }
  });
  return found;
}

}  // namespace pelcor
