// The intervals of a log file as a multiset, with their sums kept as they arrive.
//
// A file's intervals cluster around one period, so they are counted in a dense table around the
// first value and only the others are listed. Reading ten million lines then touches a few pages
// of counts instead of 80 MB of values, and the median and the histogram need no sort.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace pelcor {

__extension__ typedef __int128 Int128;  // sums of up to 2^64 intervals, exact

class IntervalSet {
 public:
  void Add(int64_t value) {
    if (count_ == 0) Start(value);
    const auto offset = static_cast<uint64_t>(value - base_);
    if (offset < kSpan && counts_) {
      ++counts_[offset];
    } else {
      others_.push_back(value);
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
  // The k-th smallest value (k from 0). The set must not change afterwards.
  int64_t KthSmallest(uint64_t k);
  // Calls f(value, how_many) for each distinct value, smallest first. Like KthSmallest.
  template <class F>
  void ForEachDistinct(F f) {
    SortOthers();
    std::size_t i = 0;
    for (; i < others_.size() && others_[i] < base_; ++i) f(others_[i], uint64_t{1});
    if (counts_) {
      const int64_t from = minimum_ > base_ ? minimum_ : base_;
      const int64_t to =
          maximum_ < base_ + static_cast<int64_t>(kSpan) ? maximum_ : base_ + static_cast<int64_t>(kSpan) - 1;
      for (int64_t v = from; v <= to; ++v) {
        const uint64_t c = counts_[static_cast<uint64_t>(v - base_)];
        if (c != 0) f(v, c);
      }
    }
    for (; i < others_.size(); ++i) f(others_[i], uint64_t{1});
  }

 private:
  static constexpr uint64_t kSpan = uint64_t{1} << 22;  // 0.42 s at 100 ns: every usual spread
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };

  void Start(int64_t first);
  void SortOthers();

  // calloc: the table's pages are mapped only where a value falls. Null when there was no memory for
  // it: every value is listed then.
  std::unique_ptr<uint64_t[], Free> counts_;
  std::vector<int64_t> others_;
  bool sorted_ = false;
  int64_t base_ = 0, centre_ = 0;
  uint64_t count_ = 0;
  int64_t minimum_ = 0, maximum_ = 0;
  Int128 sum_ = 0, sum_d_ = 0, sum_d2_ = 0;
};

}  // namespace pelcor
