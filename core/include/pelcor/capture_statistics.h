// Figures of a channel's run computed as its captures arrive, in memory bounded whatever the run's
// length: the sums are exact integers of whole timer ticks, the histogram counts whole ticks in a
// range that widens with the data, and the deviations (phase_deviations.h) take the capture times
// as phase data. The panel's statistics window feeds every capture through it.
//
// Not thread-safe: one owner adds and reads (the GUI thread, or the command's reading loop).
#pragma once

#include <cstdint>
#include <vector>

#include "pelcor/acquisition_engine.h"
#include "pelcor/interval_set.h"
#include "pelcor/phase_deviations.h"

namespace pelcor {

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
// overflow adds no interval (captures may be missing before it) and is a gap in the phase data:
// the deviations leave out the terms across it.
class CaptureStatistics {
 public:
  static constexpr int kHistogramBins = 64;
  static constexpr int kPanelMaxOctave = 16;  // m up to 65536: a ring of 1.5 MiB per channel

  explicit CaptureStatistics(int max_octave = kPanelMaxOctave) : deviations_(max_octave) {}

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

  // The four deviations of the capture times in ticks, each capture after an overflow mark a gap.
  const PhaseDeviations& deviations() const { return deviations_; }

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
  PhaseDeviations deviations_;
};

}  // namespace pelcor
