// The intervals of a log file as a multiset counted in bounded memory, with their sums kept as
// they arrive.
//
// A file's intervals cluster around one period, so they are counted in a dense table around the
// first value: reading ten million lines touches a few pages of counts instead of 80 MB of values,
// and the median and the histogram need no sort. A value outside the table is only counted, never
// kept: the sums, extremes and deviation are exact for every value, and the table answers the k-th
// smallest value whenever it lies in the table. One that lies beyond is found by SelectKth, with
// further passes over the file, so memory stays bounded whatever the file holds.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

namespace pelcor {

__extension__ typedef __int128 Int128;  // sums of up to 2^64 intervals, exact

class IntervalSet {
 public:
  void Add(int64_t value) {
    if (count_ == 0) Start(value);
    const auto offset = static_cast<uint64_t>(value - base_);
    if (offset < kSpan && counts_) {
      ++counts_[offset];
    } else if (value < base_) {
      ++below_;
    } else {
      ++above_;
    }
    ++count_;
    if (value < minimum_) minimum_ = value;
    if (value > maximum_) maximum_ = value;
    sum_ += value;
    const Int128 d = value - centre_;
    sum_d_ += d;
    sum_d2_ += d * d;
  }

  uint64_t count() const { return count_; }
  int64_t minimum() const { return minimum_; }
  int64_t maximum() const { return maximum_; }
  Int128 sum() const { return sum_; }
  // Sample standard deviation (n - 1); 0 for fewer than two values.
  long double StdDeviation() const;
  // How many values lie outside the table.
  uint64_t outside() const { return below_ + above_; }
  bool InTable(int64_t value) const {
    return counts_ && count_ > 0 && static_cast<uint64_t>(value - base_) < kSpan;
  }
  // The k-th smallest value (k from 0) when the table holds it; nullopt when it lies outside.
  std::optional<int64_t> KthInTable(uint64_t k) const;
  // Calls f(value, how_many) for each distinct value in the table, smallest first.
  template <class F>
  void ForEachInTable(F f) const {
    if (!counts_ || count_ == 0) return;
    const int64_t last = base_ + static_cast<int64_t>(kSpan) - 1;
    const int64_t from = minimum_ > base_ ? minimum_ : base_;
    const int64_t to = maximum_ < last ? maximum_ : last;
    for (int64_t v = from; v <= to; ++v) {
      const uint64_t c = counts_[static_cast<uint64_t>(v - base_)];
      if (c != 0) f(v, c);
    }
  }

 private:
  static constexpr uint64_t kSpan = uint64_t{1} << 22;  // 0.42 s at 100 ns: every usual spread
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };

  void Start(int64_t first);

  // calloc: the table's pages are mapped only where a value falls (32 MB at the most). Null when
  // there was no memory for it: every value then counts as outside.
  std::unique_ptr<uint64_t[], Free> counts_;
  uint64_t below_ = 0, above_ = 0;
  int64_t base_ = 0, centre_ = 0;
  uint64_t count_ = 0;
  int64_t minimum_ = 0, maximum_ = 0;
  Int128 sum_ = 0, sum_d_ = 0, sum_d2_ = 0;
};

// One pass over the same values again: calls `each` for every one; false when the pass failed or
// was cut short (the caller knows why).
using IntervalPass = std::function<bool(const std::function<void(int64_t)>& each)>;

// The k-th smallest (k from 0) of the values a pass gives, all of which lie in [low, high]. Each
// pass counts the values in at most 2^16 buckets of equal width and keeps the bucket that holds
// rank k, until a bucket is one value wide: memory 512 KiB, and about log2(high - low) / 16 + 1
// passes (three for any interval a unit can measure). nullopt when a pass failed.
std::optional<int64_t> SelectKth(uint64_t k, int64_t low, int64_t high, const IntervalPass& pass);

}  // namespace pelcor
