// Figures of a channel's run computed as its captures arrive, in memory bounded whatever the run's
// length: the sums are exact integers of whole timer ticks, the histogram counts whole ticks in a
// range that widens with the data, and the overlapping Allan deviation takes the capture times as
// phase data. The panel's statistics window and `pelcor stats --adev` share this code.
//
// Not thread-safe: one owner adds and reads (the GUI thread, or the command's reading loop).
#pragma once

#include <cstdint>
#include <vector>

#include "pelcor/acquisition_engine.h"
#include "pelcor/interval_set.h"

namespace pelcor {

// Overlapping Allan deviation of phase data t0 ... t(N-1) (capture times in whole units of any
// size) at octave taus m = 1, 2, 4, ... up to 2^max_octave:
//   sigma^2(m tau0) = sum_{i=0}^{N-2m-1} (t(i+2m) - 2 t(i+m) + t(i))^2 / (2 (m tau0)^2 (N - 2m)),
// tau0 = (t(N-1) - t0) / (N - 1). The second differences are summed exactly in 128 bits; one ring of
// the last 2^(max_octave+1) times serves every m, so memory is 2^(max_octave+4) bytes at the most
// (the ring grows with the run up to that size).
class AllanDeviation {
 public:
  explicit AllanDeviation(int max_octave);

  void Add(int64_t time);
  void Clear();
  uint64_t count() const { return count_; }
  int max_octave() const { return max_octave_; }

  struct Point {
    uint64_t m = 0;
    double tau = 0;      // seconds
    double sigma = 0;    // dimensionless
    uint64_t terms = 0;  // N - 2m
  };
  // Every m up to the cap with at least kMinTerms terms, smallest first; `seconds_per_unit` turns
  // tau into seconds (sigma does not depend on it). Empty when fewer than 2 + kMinTerms times came,
  // or when they did not advance.
  std::vector<Point> Points(double seconds_per_unit) const;

  static constexpr uint64_t kMinTerms = 10;

 private:
  int max_octave_;
  uint64_t mask_;              // ring size - 1, the ring's size being 2 m_max
  std::vector<int64_t> ring_;  // t(n) at n & mask_; grows until it has 2 m_max entries
  std::vector<Int128> sums_;   // per octave: the sum of squared second differences so far
  uint64_t count_ = 0;
  int64_t first_ = 0, last_ = 0;
};

// The intervals of a run in order, for a trend plot at any length: at most kBuckets buckets of
// consecutive intervals, each keeping its minimum and maximum; when they are all used, neighbours
// merge and a bucket spans twice as many intervals. Memory is fixed, an Add is O(1) amortised.
class IntervalTrend {
 public:
  static constexpr std::size_t kBuckets = 4096;

  void Add(uint64_t interval);
  void Clear();

  struct Column {
    uint64_t first = 0;  // index of its first interval in the run, from 0
    uint64_t minimum = 0, maximum = 0;
  };
  // At most `columns` min/max pairs over the whole run, in order (one per pixel column of a plot).
  std::vector<Column> Columns(std::size_t columns) const;

 private:
  std::vector<Column> buckets_;
  uint64_t per_bucket_ = 1;  // intervals in each bucket but the last
  uint64_t in_last_ = 0;
};

// The figures of one channel's captures since its start (or the latest Clear). The first capture
// is measured from timer 0, so it only sets the time origin; every later one adds the interval from
// the capture before it, across a 32-bit wrap of the timer. A capture marked as following an
// overflow adds no interval (captures may be missing before it) and ends the Allan deviation for
// the run: its phase data has a gap.
class CaptureStatistics {
 public:
  static constexpr int kHistogramBins = 64;
  static constexpr int kPanelMaxOctave = 16;  // m up to 65536: a ring of 1 MiB per channel

  explicit CaptureStatistics(int max_octave = kPanelMaxOctave) : allan_(max_octave) {}

  void Add(const Capture& capture);
  // A new start of the channel: the next capture is the first of a run, measured from timer 0.
  void Restart();
  // Forgets the figures while the run goes on: the next capture adds its interval from the latest.
  void Clear();

  // Captures since the start or the Clear (a Clear during a run counts the latest one as the first).
  uint64_t captures() const { return captures_; }
  uint64_t count() const { return count_; }  // intervals
  uint64_t overflows() const { return overflows_; }
  uint64_t minimum() const { return minimum_; }  // ticks; 0 while count() is 0
  uint64_t maximum() const { return maximum_; }
  Int128 sum() const { return sum_; }  // ticks, exact
  // Sample standard deviation (n - 1) in ticks; 0 for fewer than two intervals.
  long double StdDeviation() const;
  // The mean in ticks and the mean frequency in Hz for a tick of `seconds_per_tick`; 0 without
  // intervals (frequency: or with a zero sum).
  long double Mean() const;
  long double MeanFrequency(long double seconds_per_tick) const;

  // Equal bins of a whole number of ticks: bin i holds [low + i width, low + (i + 1) width - 1].
  // The width doubles whenever an interval falls outside, so the counts stay exact.
  int64_t histogram_low() const { return low_; }
  uint64_t histogram_width() const { return width_; }
  const std::vector<uint64_t>& histogram() const { return bins_; }
  const IntervalTrend& trend() const { return trend_; }

  // The Allan deviation of the capture times; empty after an overflow mark (see allan_valid()).
  bool allan_valid() const { return overflows_ == 0; }
  std::vector<AllanDeviation::Point> AllanPoints(double seconds_per_tick) const;

 private:
  void Bin(uint64_t interval);

  uint64_t captures_ = 0, count_ = 0, overflows_ = 0;
  uint32_t previous_ = 0;
  int64_t time_ = 0;  // ticks since the first capture
  uint64_t minimum_ = 0, maximum_ = 0;
  Int128 sum_ = 0, sum_d_ = 0, sum_d2_ = 0;  // d: the interval minus the first interval
  uint64_t centre_ = 0;
  int64_t low_ = 0;
  uint64_t width_ = 1;
  std::vector<uint64_t> bins_;
  IntervalTrend trend_;
  AllanDeviation allan_;
};

}  // namespace pelcor
