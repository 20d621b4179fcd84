#include "pelcor/phase_deviations.h"

#include <array>
#include <cmath>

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
// furthest read back.
template <bool kAll, typename Window>
void PhaseDeviations::TakeInto(Octave& octave, uint64_t m, uint64_t first, uint64_t start) const {
  Octave sums = octave;  // in registers over the batch
  auto window = static_cast<Window>(octave.window);
  const int64_t* ring = ring_.data();
  const auto size = static_cast<int64_t>(ring_size_);
  const auto back = [&](int64_t at, uint64_t lag) {
    const int64_t slot = at - static_cast<int64_t>(lag);
    return ring[slot < 0 ? slot + size : slot];
  };
  auto at = static_cast<int64_t>(start);
  for (std::size_t i = 0; i < pending_; ++i, at = at + 1 == size ? 0 : at + 1) {
    const uint64_t n = first + i;
    if (n < 2 * m) continue;
    const uint64_t last_gap = batch_gaps_[i];
    const int64_t x1 = back(at, m), x2 = back(at, 2 * m);
    // With times that never decrease and stay below 2^61, second and third differences fit 64 bits.
    const int64_t second = ring[at] - 2 * x1 + x2;  // x(n) - 2 x(n - m) + x(n - 2m)
    if (n - 2 * m >= last_gap) [[likely]] {
      sums.allan.Add(second);
    } else {
      ++sums.allan_dropped;
    }
    if constexpr (kAll) {
      if (n >= 3 * m) {
        const int64_t leaving = x1 - 2 * x2 + back(at, 3 * m);  // the second difference m back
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
