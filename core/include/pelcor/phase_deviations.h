// Stability figures of a run's capture times read as phase data x(0) ... x(N-1), at octave taus
// tau = m tau0, m = 1, 2, 4, ... up to 2^max_octave while at least kMinTerms terms remain. With the
// second difference d(i) = x(i+2m) - 2 x(i+m) + x(i):
//
//   Allan (overlapping)     sigma^2(tau)     = sum_{i=0}^{N-2m-1} d(i)^2 / (2 tau^2 (N - 2m))
//   modified Allan          mod sigma^2(tau) = sum_{j=0}^{N-3m} (sum_{i=j}^{j+m-1} d(i))^2
//                                              / (2 m^2 tau^2 (N - 3m + 1))
//   time                    sigma_x(tau)     = tau / sqrt(3) mod sigma(tau)   (seconds)
//   Hadamard (overlapping)  sigma_H^2(tau)   = sum_{i=0}^{N-3m-1} (x(i+3m) - 3 x(i+2m) + 3 x(i+m) - x(i))^2
//                                              / (6 tau^2 (N - 3m))
//
// with tau0 the mean interval. A capture may follow a gap (captures were lost before it, after a
// FIFO overflow): a term whose first and last times are x(a) and x(b) spans the gap of capture k
// when a < k <= b, and is left out, the denominator counting only the terms kept; tau0 is then
// the mean of the intervals that end at no gap. A run without gaps gives the formulas as written.
//
// The sums are exact integers: each term is an integer of the time's units, squared and added
// into 256 bits. One ring of the latest times serves every m: 2 m_max of them for the Allan
// deviation alone, 3 m_max with the others, and a batch more (8 bytes each; reserved whole at the
// start, so that it never moves, its memory is taken as the run fills it). Times are taken into
// the sums a batch at a time, octave by octave, so that each octave's sums stay in registers over
// the batch; the figures take the times so far.
//
// Not thread-safe: one owner adds and reads.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pelcor/interval_set.h"

namespace pelcor {

__extension__ typedef unsigned __int128 UInt128;

enum class Deviation { kAllan, kModified, kTime, kHadamard };
inline constexpr int kDeviationCount = 4;

// The bit of a deviation in a set of them.
constexpr unsigned DeviationBit(Deviation kind) {
  return 1u << static_cast<unsigned>(kind);
}
inline constexpr unsigned kAllDeviations = (1u << kDeviationCount) - 1;

// The name `pelcor stats` gives a deviation's section ("Allan deviation (overlapping)").
std::string_view DeviationTitle(Deviation kind);

// An exact sum of squares of integers below 2^127 in magnitude, in 256 bits: 2^64 squares of any
// such value fit.
class SquareSum {
 public:
  void Add(int64_t value) { AddSquare(Magnitude(value)); }
  void Add(Int128 value) {
    if (value >= INT64_MIN && value <= INT64_MAX) [[likely]] {
      Add(static_cast<int64_t>(value));
    } else {
      AddWide(value);
    }
  }
  long double value() const;
  // The sum's lower and upper 128 bits.
  UInt128 low() const { return low_; }
  UInt128 high() const { return high_; }

 private:
  void AddWide(Int128 value);
  static uint64_t Magnitude(int64_t v) {
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  }
  void AddSquare(uint64_t magnitude) {
    const UInt128 square = static_cast<UInt128>(magnitude) * magnitude;
    low_ += square;
    if (low_ < square) [[unlikely]]
      ++high_;
  }
  UInt128 low_ = 0, high_ = 0;
};

class PhaseDeviations {
 public:
  // `kinds`: the set of deviations to give (DeviationBit). The Allan deviation alone is computed
  // alone; any other brings the sums of all (the time deviation is the modified Allan deviation's).
  // max_octave 0 .. 30.
  explicit PhaseDeviations(int max_octave, unsigned kinds = kAllDeviations);

  // The next time, in whole units of any size. Times never decrease and stay below 2^61 (sums of
  // 32-bit intervals do, in any run). `after_gap`: captures may be missing between the previous
  // time and this one; on the first time it means nothing.
  void Add(int64_t time, bool after_gap = false) {
    if (count_ > 0 && after_gap) {
      last_gap_ = count_;
      ++gaps_;
    } else if (count_ > 0) {
      gap_free_sum_ += time - last_;
      ++gap_free_intervals_;
    }
    if (ring_.size() < ring_size_) {
      ring_.push_back(time);
    } else {
      ring_[head_] = time;
    }
    head_ = head_ + 1 == ring_size_ ? 0 : head_ + 1;
    last_ = time;
    ++count_;
    batch_gaps_[pending_++] = last_gap_;
    if (pending_ == kBatch) TakePending();
  }
  void Clear();
  uint64_t count() const { return count_; }
  uint64_t gaps() const { return gaps_; }
  int max_octave() const { return max_octave_; }
  unsigned kinds() const { return kinds_; }

  struct Point {
    uint64_t m = 0;
    double tau = 0;      // seconds
    double value = 0;    // dimensionless; seconds for the time deviation
    uint64_t terms = 0;  // kept: without gaps N - 2m (Allan), N - 3m + 1 (modified, time), N - 3m (Hadamard)
  };
  // Every m up to the cap while at least kMinTerms terms are kept, smallest first; `seconds_per_unit`
  // turns the times' units into seconds. Empty for a deviation not computed, and when no interval
  // free of gaps came or they add up to no time.
  std::vector<Point> Points(Deviation kind, double seconds_per_unit) const;

  static constexpr uint64_t kMinTerms = 10;
  // The fewest times that give `kind` its first point in a run without gaps.
  static uint64_t MinTimes(Deviation kind);

 private:
  struct Octave {
    SquareSum allan, modified, hadamard;
    // The sum of the latest m second differences: the inner sum of the modified Allan deviation.
    Int128 window = 0;
    // Terms left out, across a gap; those kept are the rest of the count's terms.
    uint64_t allan_dropped = 0, modified_dropped = 0, hadamard_dropped = 0;
  };

  static constexpr std::size_t kBatch = 256;

  // Takes the pending times into the octaves' sums (the figures' state: logically const).
  void TakePending() const;
  // The modified deviation's window is summed in `Window`: int64_t where it is known to fit.
  template <bool kAll, typename Window>
  void TakeInto(Octave& octave, uint64_t m, uint64_t first, uint64_t start) const;

  int max_octave_;
  unsigned kinds_;
  bool all_;                   // every sum, or the Allan deviation's alone
  uint64_t ring_size_;         // 2 m_max, or 3 m_max for all sums (they need x(n - 3m)), + kBatch
  std::vector<int64_t> ring_;  // x(n) at n mod ring_size_
  uint64_t head_ = 0;          // count_ mod ring_size_: where the next time goes
  mutable std::vector<Octave> octaves_;
  // The latest times not yet in the sums, and the index of the latest gap at each.
  mutable std::size_t pending_ = 0;
  std::array<uint64_t, kBatch> batch_gaps_{};
  uint64_t count_ = 0, gaps_ = 0;
  uint64_t last_gap_ = 0;  // index of the latest time after a gap; 0: none
  int64_t last_ = 0;
  Int128 gap_free_sum_ = 0;  // the intervals that end at no gap, and how many
  uint64_t gap_free_intervals_ = 0;
};

}  // namespace pelcor
