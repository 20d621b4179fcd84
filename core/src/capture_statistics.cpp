#include "pelcor/capture_statistics.h"

#include <algorithm>
#include <cmath>

namespace pelcor {

void IntervalTrend::Add(uint64_t interval) {
  if (!buckets_.empty() && in_last_ < per_bucket_) {
    Column& last = buckets_.back();
    if (interval < last.minimum) last.minimum = interval;
    if (interval > last.maximum) last.maximum = interval;
    ++in_last_;
    return;
  }
  if (buckets_.size() == kBuckets) {
    for (std::size_t i = 0; i < kBuckets / 2; ++i) {
      const Column& a = buckets_[2 * i];
      const Column& b = buckets_[2 * i + 1];
      buckets_[i] = Column{a.first, std::min(a.minimum, b.minimum), std::max(a.maximum, b.maximum)};
    }
    buckets_.resize(kBuckets / 2);
    per_bucket_ *= 2;
  }
  const uint64_t first = buckets_.empty() ? 0 : buckets_.back().first + per_bucket_;
  buckets_.push_back(Column{first, interval, interval});
  in_last_ = 1;
}

void IntervalTrend::Clear() {
  buckets_.clear();
  per_bucket_ = 1;
  in_last_ = 0;
}

std::vector<IntervalTrend::Column> IntervalTrend::Columns(std::size_t columns) const {
  std::vector<Column> result;
  if (columns == 0 || buckets_.empty()) return result;
  const std::size_t group = (buckets_.size() + columns - 1) / columns;
  for (std::size_t i = 0; i < buckets_.size(); i += group) {
    Column column = buckets_[i];
    for (std::size_t j = i + 1; j < std::min(i + group, buckets_.size()); ++j) {
      column.minimum = std::min(column.minimum, buckets_[j].minimum);
      column.maximum = std::max(column.maximum, buckets_[j].maximum);
    }
    result.push_back(column);
  }
  return result;
}

void CaptureStatistics::Restart() {
  *this = CaptureStatistics(deviations_.max_octave());
}

void CaptureStatistics::Clear() {
  const bool running = captures_ > 0;
  const uint32_t previous = previous_;
  Restart();
  if (!running) return;
  // The run goes on: the next capture's interval from the latest one is a true interval, and the
  // latest capture is the new origin of the capture times.
  previous_ = previous;
  captures_ = 1;
  deviations_.Add(0);
}

void CaptureStatistics::Add(const Capture& capture) {
  const uint32_t interval = capture.timer - previous_;  // modulo 2^32: across the timer's wrap
  previous_ = capture.timer;
  ++captures_;
  if (captures_ == 1) {
    // Measured from timer 0, not from a capture: it only sets the origin of the capture times.
    deviations_.Add(0);
    return;
  }
  time_ += interval;
  deviations_.Add(time_, capture.overflow);
  if (capture.overflow) {
    ++overflows_;
    return;
  }
  if (count_ == 0) {
    centre_ = minimum_ = maximum_ = interval;
    low_ = interval > kHistogramBins / 2 ? static_cast<int64_t>(interval) - kHistogramBins / 2 : 0;
    bins_.assign(kHistogramBins, 0);
  }
  ++count_;
  if (interval < minimum_) minimum_ = interval;
  if (interval > maximum_) maximum_ = interval;
  sum_ += interval;
  const int64_t d = static_cast<int64_t>(interval) - static_cast<int64_t>(centre_);  // both 32-bit
  sum_d_ += d;
  sum_d2_ += static_cast<Int128>(d) * d;
  Bin(interval);
  trend_.Add(interval);
}

void CaptureStatistics::Bin(uint64_t interval) {
  const auto value = static_cast<int64_t>(interval);
  const auto span = [&] { return static_cast<int64_t>(width_) * kHistogramBins; };
  while (value < low_ || value >= low_ + span()) {
    // A bin of twice the width starting at a multiple of it holds two whole old bins (or one).
    const auto wider = static_cast<int64_t>(width_) * 2;
    int64_t low = low_ / wider * wider;
    if (low > low_) low -= wider;
    std::vector<uint64_t> merged(kHistogramBins, 0);
    for (int i = 0; i < kHistogramBins; ++i) {
      const int64_t start = low_ + static_cast<int64_t>(width_) * i;
      merged[static_cast<std::size_t>((start - low) / wider)] += bins_[static_cast<std::size_t>(i)];
    }
    bins_ = std::move(merged);
    low_ = low;
    width_ *= 2;
  }
  ++bins_[static_cast<std::size_t>((value - low_) / static_cast<int64_t>(width_))];
}

long double CaptureStatistics::StdDeviation() const {
  if (count_ < 2) return 0;
  const auto n = static_cast<long double>(count_);
  // n * sum(d^2) - sum(d)^2 is exact and never negative; only the last steps round.
  const Int128 numerator = static_cast<Int128>(count_) * sum_d2_ - sum_d_ * sum_d_;
  return std::sqrt(static_cast<long double>(numerator) / (n * (n - 1)));
}

long double CaptureStatistics::Mean() const {
  return count_ == 0 ? 0 : static_cast<long double>(sum_) / static_cast<long double>(count_);
}

long double CaptureStatistics::MeanFrequency(long double seconds_per_tick) const {
  if (count_ == 0 || sum_ == 0) return 0;
  return static_cast<long double>(count_) / (static_cast<long double>(sum_) * seconds_per_tick);
}

}  // namespace pelcor
