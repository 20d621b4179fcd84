// Captures to time, and time to the four texts that a channel shows and logs. Pure arithmetic and
// text: no widget, no locale lookup (the caller passes the decimal mark).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelcor {

// A decimal with four places, held as a signed 64-bit count of ten-thousandths.
class Fixed4 {
 public:
  constexpr Fixed4() = default;
  static constexpr Fixed4 FromRaw(int64_t ten_thousandths) { return Fixed4(ten_thousandths); }
  static constexpr Fixed4 FromInt(int64_t whole) { return Fixed4(whole * 10000); }
  // Multiplies by 10000 and rounds to the nearest integer, an exact half to the even neighbour.
  static Fixed4 FromDouble(double value);

  constexpr int64_t raw() const { return raw_; }
  // The nearest double to raw / 10000.
  double ToDouble() const;

  friend constexpr Fixed4 operator+(Fixed4 a, Fixed4 b) { return Fixed4(a.raw_ + b.raw_); }
  friend constexpr Fixed4 operator-(Fixed4 a, Fixed4 b) { return Fixed4(a.raw_ - b.raw_); }
  friend constexpr Fixed4 operator*(Fixed4 a, int64_t whole) { return Fixed4(a.raw_ * whole); }
  friend constexpr auto operator<=>(Fixed4 a, Fixed4 b) = default;

 private:
  constexpr explicit Fixed4(int64_t raw) : raw_(raw) {}
  int64_t raw_ = 0;
};

// Display modes: 1 hours/minutes/seconds, 2 seconds, 3 milliseconds, 4 microseconds (any other
// value formats as 4).
enum DisplayMode : int { kModeHms = 1, kModeSec = 2, kModeMsec = 3, kModeUsec = 4 };

// Longest text any formatter writes, in bytes of UTF-8, with a decimal mark of up to 4 bytes.
inline constexpr std::size_t kMaxIntervalText = 64;

// The interval between two captures in milliseconds: the tick difference modulo 2^32 times the
// tick length of the base timer index (0: 100 ns .. 4: 1 ms; any other index: 1 ms per tick).
Fixed4 IntervalMs(Fixed4 current, Fixed4 previous, int base_timer_index);

// Each writes the text of an interval t (ms) into out (at least kMaxIntervalText bytes, UTF-8,
// not terminated) and returns its length.
std::size_t FormatHms(Fixed4 t, std::string_view decimal_mark, char* out);   // "0時間7分9.4967295秒"
std::size_t FormatSec(Fixed4 t, std::string_view decimal_mark, char* out);   // "429.4967295 s"
std::size_t FormatMsec(Fixed4 t, std::string_view decimal_mark, char* out);  // "429496.7295 ms"
std::size_t FormatUsec(Fixed4 t, std::string_view decimal_mark, char* out);  // "429496729.5 μs"

// IntervalMs, then the formatter of the display mode.
std::size_t FormatInterval(Fixed4 current, Fixed4 previous, int base_timer_index, int display_mode,
                           std::string_view decimal_mark, char* out);

}  // namespace pelcor
