#include "pelcor/phase_deviations.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

namespace pelcor {

std::string_view DeviationTitle(Deviation kind) {
  static constexpr std::array<std::string_view, kDeviationCount> kTitles{
      "Allan deviation (overlapping)", "Modified Allan deviation", "Time deviation",
      "Hadamard deviation (overlapping)"};
  return kTitles[static_cast<std::size_t>(kind)];
}

void SquareSum::AddWide(Int128 value) {
  // |v| = h 2^64 + l with h < 2^63: v^2 = h^2 2^128 + 2 h l 2^64 + l^2.
  const UInt128 magnitude = value < 0 ? 0 - static_cast<UInt128>(value) : static_cast<UInt128>(value);
  const auto h = static_cast<uint64_t>(magnitude >> 64);
  const auto l = static_cast<uint64_t>(magnitude);
  const UInt128 cross = static_cast<UInt128>(h) * l;
  const auto add_low = [this](UInt128 part) {
    low_ += part;
    high_ += low_ < part ? 1 : 0;
  };
  add_low(static_cast<UInt128>(l) * l);
  add_low(cross << 65);
  high_ += (cross >> 63) + static_cast<UInt128>(h) * h;
}

long double SquareSum::value() const {
  return std::ldexp(static_cast<long double>(high_), 128) + static_cast<long double>(low_);
}

PhaseDeviations::PhaseDeviations(int max_octave, unsigned kinds)
    : max_octave_(max_octave),
      kinds_((kinds & DeviationBit(Deviation::kTime)) != 0 ? kinds | DeviationBit(Deviation::kModified)
                                                           : kinds),
      all_((kinds & ~DeviationBit(Deviation::kAllan)) != 0),
      ring_size_((uint64_t{1} << max_octave) * (all_ ? 3 : 2) + kBatch),
      octaves_(static_cast<std::size_t>(max_octave) + 1) {
  ring_.reserve(ring_size_);
}

uint64_t PhaseDeviations::MinTimes(Deviation kind) {
  // N - 2m, N - 3m + 1 and N - 3m terms at m = 1.
  return kind == Deviation::kHadamard ? 3 + kMinTerms : 2 + kMinTerms;
}

void PhaseDeviations::Clear() {
  *this = PhaseDeviations(max_octave_, kinds_);
}

void PhaseDeviations::TakePending() const {
  if (pending_ == 0) return;
  const uint64_t first = count_ - pending_;
  const uint64_t start = head_ >= pending_ ? head_ - pending_ : head_ + ring_size_ - pending_;  // x(first)
  for (int k = 0; k <= max_octave_; ++k) {
    const uint64_t m = uint64_t{1} << k;
    if (count_ <= 2 * m) break;  // no time of the batch has a term at this m
    Octave& octave = octaves_[static_cast<std::size_t>(k)];
    if (!all_) {
      TakeInto<false, int64_t>(octave, m, first, start);
      continue;
    }
    // The modified deviation's window sums m second differences, each no larger than the times'
    // span over 3m (they never decrease): while m times that span stays below 2^62 (at m = 2^20 in
    // tenths of a microsecond, a span of five days), the window fits 64 bits over the whole batch.
    const uint64_t oldest = first >= 3 * m ? first - 3 * m : 0;
    const auto span = static_cast<uint64_t>(last_ - ring_[oldest % ring_size_]);
    if (span < (uint64_t{1} << 62) >> k) {
      TakeInto<true, int64_t>(octave, m, first, start);
    } else {
      TakeInto<true, Int128>(octave, m, first, start);
    }
  }
  pending_ = 0;
}

// The terms that end at the batch's times x(first) ... x(count_ - 1) at one m. A term is kept when
// it begins at or after the latest gap: every gap up to its last time then lies at or before its
// first. The batch's times are in the ring already: the ring holds kBatch times more than the
// furthest read back. The batch is taken in runs along which none of the times read wraps around
// the ring, so that each is read through a pointer of its own.
template <bool kAll, typename Window>
void PhaseDeviations::TakeInto(Octave& octave, uint64_t m, uint64_t first, uint64_t start) const {
  Octave sums = octave;  // in registers over the batch
  auto window = static_cast<Window>(octave.window);
  const int64_t* ring = ring_.data();
  const uint64_t size = ring_size_;
  const auto slot = [size](uint64_t at, uint64_t lag) { return at >= lag ? at - lag : at + size - lag; };
  const auto take = [&](auto checks_gaps) {
    uint64_t at = start;
    for (std::size_t i = 0; i < pending_;) {
      const uint64_t s0 = at, s1 = slot(at, m), s2 = slot(at, 2 * m), s3 = kAll ? slot(at, 3 * m) : 0;
      std::size_t run = pending_ - i;
      for (const uint64_t s : {s0, s1, s2, s3}) run = std::min<std::size_t>(run, size - s);
      // x(n), x(n - m), x(n - 2m) and x(n - 3m) for n = first + i + j; read only where they exist.
      const int64_t *x0 = ring + s0, *x1 = ring + s1, *x2 = ring + s2, *x3 = ring + s3;
      for (std::size_t j = 0; j < run; ++j) {
        const uint64_t n = first + i + j;
        if (n < 2 * m) continue;
        const uint64_t last_gap = checks_gaps ? batch_gaps_[i + j] : 0;
        // With times that never decrease and stay below 2^61, second and third differences fit 64
        // bits.
        const int64_t second = x0[j] - 2 * x1[j] + x2[j];  // x(n) - 2 x(n - m) + x(n - 2m)
        if (n - 2 * m >= last_gap) [[likely]] {
          sums.allan.Add(second);
        } else {
          ++sums.allan_dropped;
        }
        if constexpr (kAll) {
          if (n >= 3 * m) {
            const int64_t leaving = x1[j] - 2 * x2[j] + x3[j];  // the second difference m back
            window -= leaving;
            if (n - 3 * m >= last_gap) [[likely]] {
              sums.hadamard.Add(second - leaving);
            } else {
              ++sums.hadamard_dropped;
            }
          }
          window += second;
          // The window holds the second differences that begin at j .. j + m - 1, j = n - 3m + 1.
          if (n + 1 >= 3 * m) {
            if (n + 1 - 3 * m >= last_gap) [[likely]] {
              sums.modified.Add(window);
            } else {
              ++sums.modified_dropped;
            }
          }
        }
      }
      i += run;
      at = s0 + run == size ? 0 : s0 + run;
    }
  };
  // Every term of the batch begins at x(first - 3m) or later: at or after the latest gap, none
  // needs the check.
  if (first >= batch_gaps_[pending_ - 1] + 3 * m) {
    take(std::false_type{});
  } else {
    take(std::true_type{});
  }
  sums.window = window;
  octave = sums;
}

std::vector<PhaseDeviations::Point> PhaseDeviations::Points(Deviation kind, double seconds_per_unit) const {
  TakePending();
  std::vector<Point> points;
  const Deviation computed = kind == Deviation::kTime ? Deviation::kModified : kind;
  if ((kinds_ & DeviationBit(kind)) == 0 || gap_free_intervals_ == 0 || gap_free_sum_ <= 0) return points;
  const long double tau0 =
      static_cast<long double>(gap_free_sum_) / static_cast<long double>(gap_free_intervals_);
  for (int k = 0; k <= max_octave_; ++k) {
    const Octave& octave = octaves_[static_cast<std::size_t>(k)];
    const auto m = static_cast<long double>(uint64_t{1} << k);
    // The terms of N times: N - 2m, N - 3m + 1 or N - 3m, less those across a gap.
    const auto terms_of = [&](uint64_t span, uint64_t dropped) {
      return count_ > span ? count_ - span - dropped : 0;
    };
    const SquareSum* sum = &octave.modified;
    uint64_t terms = terms_of(3 * (uint64_t{1} << k) - 1, octave.modified_dropped);
    long double divisor = 2.0L * m * m;
    if (computed == Deviation::kAllan) {
      sum = &octave.allan;
      terms = terms_of(2 * (uint64_t{1} << k), octave.allan_dropped);
      divisor = 2.0L;
    } else if (computed == Deviation::kHadamard) {
      sum = &octave.hadamard;
      terms = terms_of(3 * (uint64_t{1} << k), octave.hadamard_dropped);
      divisor = 6.0L;
    }
    if (terms < kMinTerms) break;
    const long double tau = m * tau0;
    const long double variance = sum->value() / (divisor * tau * tau * static_cast<long double>(terms));
    const long double tau_seconds = tau * seconds_per_unit;
    long double value = std::sqrt(variance);
    if (kind == Deviation::kTime) value *= tau_seconds / std::sqrt(3.0L);
    points.push_back(
        Point{uint64_t{1} << k, static_cast<double>(tau_seconds), static_cast<double>(value), terms});
  }
  return points;
}

}  // namespace pelcor
