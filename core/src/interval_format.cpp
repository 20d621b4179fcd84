#include "pelcor/interval_format.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace pelcor {

namespace {

constexpr int64_t kRawPerUnit = 10000;  // ten-thousandths in one whole Fixed4 unit
constexpr uint64_t kTimerPeriod = uint64_t{1} << 32;

// Raw units (ten-thousandths of a millisecond, i.e. tenths of a microsecond) per timer tick, by
// base timer index 0..3; every other index counts whole milliseconds, which leaves the raw
// difference as it is.
constexpr int64_t kRawPerTick[4] = {1, 10, 100, 1000};
// The same tick lengths as the floating-point divisor applied to a tick count in milliseconds.
constexpr double kTickDivisor[4] = {10000.0, 1000.0, 100.0, 10.0};

constexpr uint64_t kRawPerSecond = 10000000;  // tenths of a microsecond
constexpr uint64_t kRawPerMinute = 60 * kRawPerSecond;
constexpr uint64_t kRawPerHour = 60 * kRawPerMinute;

// Two decimal digits per entry, so that the writers below emit digits in pairs.
constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Rounds to the nearest integer, an exact half to the even neighbour, whatever the current
// floating-point rounding mode is.
double RoundHalfEven(double x) {
  const double floor = std::floor(x);
  const double fraction = x - floor;  // exact: no bits are lost subtracting the integer part
  if (fraction > 0.5) return floor + 1.0;
  if (fraction < 0.5) return floor;
  return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
}

constexpr auto kPowersOfTen = [] {
  std::array<uint64_t, 20> powers{};
  uint64_t power = 1;
  for (uint64_t& p : powers) {
    p = power;
    power *= 10;  // wraps harmlessly after the last entry, 10^19
  }
  return powers;
}();

// Branch-free: the bit length gives the digit count to within one (1233 / 4096 ~ log10 2).
int DigitCount(uint64_t v) {
  const int bits = 64 - std::countl_zero(v | 1);
  const int guess = (bits * 1233) >> 12;
  return guess + 1 - ((v | 1) < kPowersOfTen[static_cast<std::size_t>(guess)] ? 1 : 0);
}

// Writes exactly `count` digits of v (v < 10^count) ending just before `end`, leading zeros kept.
void WriteDigitsBackward(uint64_t v, int count, char* end) {
  while (count >= 2) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    end -= 2;
    end[0] = kDigitPairs[pair];
    end[1] = kDigitPairs[pair + 1];
    count -= 2;
  }
  if (count == 1) *--end = static_cast<char>('0' + v);
}

char* WriteUnsigned(uint64_t v, char* out) {
  const int count = DigitCount(v);
  WriteDigitsBackward(v, count, out + count);
  return out + count;
}

char* WriteZeroPadded(uint64_t v, int count, char* out) {
  WriteDigitsBackward(v, count, out + count);
  return out + count;
}

char* WriteText(std::string_view text, char* out) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The interval formatters only ever see values of at least zero; a negative value (reachable only
// by calling a formatter directly) is written as its magnitude with a leading minus, as a general
// number format would.
uint64_t Magnitude(int64_t raw) {
  return raw >= 0 ? static_cast<uint64_t>(raw) : uint64_t{0} - static_cast<uint64_t>(raw);
}

char* WriteSign(bool negative, uint64_t part, char* out) {
  if (negative && part != 0) *out++ = '-';
  return out;
}

// An integer part, the decimal mark and exactly `decimals` digits of a count of 10^-decimals.
char* WriteDecimal(uint64_t scaled, uint64_t unit, int decimals, std::string_view mark, char* out) {
  out = WriteUnsigned(scaled / unit, out);
  out = WriteText(mark, out);
  return WriteZeroPadded(scaled % unit, decimals, out);
}

}  // namespace

Fixed4 Fixed4::FromDouble(double value) {
  return Fixed4(static_cast<int64_t>(RoundHalfEven(value * static_cast<double>(kRawPerUnit))));
}

double Fixed4::ToDouble() const {
  constexpr int64_t kExactLimit = int64_t{1} << 53;
  if (raw_ > -kExactLimit && raw_ < kExactLimit) {
    // The count converts exactly, so the one division is the only rounding.
    return static_cast<double>(raw_) / static_cast<double>(kRawPerUnit);
  }
  // Beyond 2^53 the count itself would round first. The whole part is exact as a double, and the
  // exact sum is either a double-precision tie (fraction a multiple of 1/16, itself exact) or lies
  // far further from a tie than the rounding error of the fraction, so the sum rounds correctly.
  const int64_t whole = raw_ / kRawPerUnit;
  const int64_t fraction = raw_ % kRawPerUnit;
  return static_cast<double>(whole) + static_cast<double>(fraction) / static_cast<double>(kRawPerUnit);
}

Fixed4 IntervalMs(Fixed4 current, Fixed4 previous, int base_timer_index) {
  // Tick difference modulo 2^32, as raw counts. Unsigned arithmetic keeps out-of-range inputs
  // defined; captures from the unit are whole numbers below 2^32 and never get near the edges.
  const auto cur = static_cast<uint64_t>(current.raw());
  const auto prev = static_cast<uint64_t>(previous.raw());
  uint64_t diff = cur - prev;
  if (current < previous) diff += kTimerPeriod * kRawPerUnit;
  const auto difference = static_cast<int64_t>(diff);

  if (base_timer_index < 0 || base_timer_index > 3) return Fixed4::FromRaw(difference);
  const auto index = static_cast<std::size_t>(base_timer_index);
  constexpr auto kPeriodRaw = static_cast<int64_t>(kTimerPeriod) * kRawPerUnit;
  if (difference >= 0 && difference < kPeriodRaw && difference % kRawPerUnit == 0) {
    // Whole ticks, the only kind a unit delivers: tick count times the tick length is exactly what
    // dividing as a double and rounding back to ten-thousandths gives for every count below 2^32.
    return Fixed4::FromRaw(difference / kRawPerUnit * kRawPerTick[index]);
  }
  return Fixed4::FromDouble(Fixed4::FromRaw(difference).ToDouble() / kTickDivisor[index]);
}

std::size_t FormatHms(Fixed4 t, std::string_view decimal_mark, char* out) {
  char* const begin = out;
  // Hours, minutes and seconds each take the sign of t; a zero part is written without one.
  const bool negative = t.raw() < 0;
  const uint64_t magnitude = Magnitude(t.raw());
  const uint64_t hours = magnitude / kRawPerHour;
  const uint64_t minutes = magnitude % kRawPerHour / kRawPerMinute;
  const uint64_t seconds = magnitude % kRawPerMinute;

  out = WriteSign(negative, hours, out);
  out = WriteUnsigned(hours, out);
  out = WriteText("時間", out);
  out = WriteSign(negative, minutes, out);
  out = WriteUnsigned(minutes, out);
  out = WriteText("分", out);
  out = WriteSign(negative, seconds, out);
  out = WriteDecimal(seconds, kRawPerSecond, 7, decimal_mark, out);
  out = WriteText("秒", out);
  return static_cast<std::size_t>(out - begin);
}

namespace {

// The raw count of t written as a number of units of `raw_per_unit` with `decimals` places, then
// the suffix: the common form of the seconds, milliseconds and microseconds texts.
std::size_t FormatScaled(Fixed4 t, uint64_t raw_per_unit, int decimals, std::string_view suffix,
                         std::string_view decimal_mark, char* out) {
  char* const begin = out;
  const uint64_t magnitude = Magnitude(t.raw());
  out = WriteSign(t.raw() < 0, magnitude, out);
  out = WriteDecimal(magnitude, raw_per_unit, decimals, decimal_mark, out);
  out = WriteText(suffix, out);
  return static_cast<std::size_t>(out - begin);
}

}  // namespace

std::size_t FormatSec(Fixed4 t, std::string_view decimal_mark, char* out) {
  return FormatScaled(t, kRawPerSecond, 7, " s", decimal_mark, out);
}

std::size_t FormatMsec(Fixed4 t, std::string_view decimal_mark, char* out) {
  return FormatScaled(t, static_cast<uint64_t>(kRawPerUnit), 4, " ms", decimal_mark, out);
}

std::size_t FormatUsec(Fixed4 t, std::string_view decimal_mark, char* out) {
  // t * 1000 has three trailing zero decimals, so one decimal of microseconds is the raw count in
  // tenths; writing it from the raw count also cannot overflow where t * 1000 would.
  return FormatScaled(t, 10, 1, " \xCE\xBCs", decimal_mark, out);
}

std::size_t FormatInterval(Fixed4 current, Fixed4 previous, int base_timer_index, int display_mode,
                           std::string_view decimal_mark, char* out) {
  const Fixed4 t = IntervalMs(current, previous, base_timer_index);
  switch (display_mode) {
    case kModeHms:
      return FormatHms(t, decimal_mark, out);
    case kModeSec:
      return FormatSec(t, decimal_mark, out);
    case kModeMsec:
      return FormatMsec(t, decimal_mark, out);
    default:
      return FormatUsec(t, decimal_mark, out);
  }
}

}  // namespace pelcor
