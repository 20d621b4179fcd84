#include "pelcor/interval_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace pelcor {
namespace {

constexpr uint64_t kTimerPeriod = uint64_t{1} << 32;

Fixed4 Capture(uint64_t value) {
  return Fixed4::FromInt(static_cast<int64_t>(value));
}

// FormatInterval's text as a string, for comparisons.
std::string IntervalText(Fixed4 current, Fixed4 previous, int base_timer_index, int display_mode,
                         std::string_view decimal_mark) {
  char out[kMaxIntervalText];
  const std::size_t length =
      FormatInterval(current, previous, base_timer_index, display_mode, decimal_mark, out);
  return std::string(out, length);
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Fixed4 conversions

TEST(Fixed4Test, FromDoubleRoundsTheScaledValueHalfToEven) {
  struct Case {
    double value;
    int64_t raw;
  };
  const Case cases[] = {
      {0.00005, 0},     // 0.5 exactly after scaling: the even neighbour is 0
      {0.00025, 2},     // 2.5 -> 2
      {3.0 / 32, 938},  // 937.5 -> 938
      {1.0 / 32, 312},  // 312.5 -> 312
      {-0.00005, 0},
      {-0.00025, -2},
      {-3.0 / 32, -938},
      {0.00015, 1},  // scales to 1.4999999999999998, below the half
      {1.23456, 12346},
      {-1.23456, -12346},
      {-0.0, 0},
      {4294967296.0, INT64_C(42949672960000)},
      {3600000.0, INT64_C(36000000000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fixed4::FromDouble(c.value).raw(), c.raw) << "value " << c.value;
  }
}

__extension__ typedef __int128 Int128;

// Whether d is the double nearest to raw / 10000 (a tie resolved to an even significand), decided
// in exact integer arithmetic.
bool IsNearestDouble(int64_t raw, double d) {
  if (raw == 0) return d == 0.0;
  int exponent = 0;
  const double significand = std::frexp(d, &exponent);  // d = significand * 2^exponent
  const auto m = static_cast<int64_t>(std::ldexp(significand, 53));
  const int shift = 53 - exponent;  // d = m / 2^shift; always positive for |raw| < 2^63
  if (shift <= 0 || shift > 70) return false;
  // |d - raw/10000| <= half an ulp  <=>  |m*10000 - raw*2^shift| <= 5000.
  const Int128 error = Int128{m} * 10000 - (Int128{raw} << shift);
  const Int128 magnitude = error < 0 ? -error : error;
  return magnitude < 5000 || (magnitude == 5000 && m % 2 == 0);
}

TEST(Fixed4Test, ToDoubleIsTheNearestDoubleOverTheWholeRange) {
  std::mt19937_64 rng(20240611);
  std::vector<int64_t> raws = {1,
                               -1,
                               9999,
                               INT64_C(42949672950000),
                               (INT64_C(1) << 53) - 1,
                               INT64_C(1) << 53,
                               (INT64_C(1) << 53) + 1,
                               std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<int64_t>::min() + 1};
  for (int i = 0; i < 200000; ++i) {
    // Every magnitude from a few units to the full 63 bits.
    const auto bits = static_cast<int>(rng() % 63) + 1;
    const auto raw = static_cast<int64_t>(rng() >> (64 - bits));
    raws.push_back(i % 2 == 0 ? raw : -raw);
  }
  int failures = 0;
  for (int64_t raw : raws) {
    const double d = Fixed4::FromRaw(raw).ToDouble();
    if (!IsNearestDouble(raw, d)) {
      ADD_FAILURE() << "raw " << raw << " gave " << d;
      if (++failures == 5) break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Worked examples and edge cases, every display mode

struct Example {
  uint64_t current;
  uint64_t previous;
  int base_timer_index;
  std::array<const char*, 4> texts;  // display modes 1 to 4
};

const Example kExamples[] = {
    {1234567, 0, 1, {"0時間0分1.2345670秒", "1.2345670 s", "1234.5670 ms", "1234567.0 μs"}},
    {296, 4294967000, 4, {"0時間0分0.5920000秒", "0.5920000 s", "592.0000 ms", "592000.0 μs"}},
    {4294967295, 0, 0, {"0時間7分9.4967295秒", "429.4967295 s", "429496.7295 ms", "429496729.5 μs"}},
    {4294967295,
     0,
     4,
     {"1193時間2分47.2950000秒", "4294967.2950000 s", "4294967295.0000 ms", "4294967295000.0 μs"}},
    {7200000, 0, 3, {"0時間12分0.0000000秒", "720.0000000 s", "720000.0000 ms", "720000000.0 μs"}},
    {5, 5, 2, {"0時間0分0.0000000秒", "0.0000000 s", "0.0000 ms", "0.0 μs"}},
    // Indexes outside 0..3 count whole milliseconds, like index 4.
    {296, 4294967000, -1, {"0時間0分0.5920000秒", "0.5920000 s", "592.0000 ms", "592000.0 μs"}},
    {296, 4294967000, 5, {"0時間0分0.5920000秒", "0.5920000 s", "592.0000 ms", "592000.0 μs"}},
    {4294967295,
     0,
     -1,
     {"1193時間2分47.2950000秒", "4294967.2950000 s", "4294967295.0000 ms", "4294967295000.0 μs"}},
    // An exact hour, and one microsecond tick short of it.
    {3600000000, 0, 1, {"1時間0分0.0000000秒", "3600.0000000 s", "3600000.0000 ms", "3600000000.0 μs"}},
    {3599999999, 0, 1, {"0時間59分59.9999990秒", "3599.9999990 s", "3599999.9990 ms", "3599999999.0 μs"}},
    // One tick across the wrap.
    {0, 4294967295, 0, {"0時間0分0.0000001秒", "0.0000001 s", "0.0001 ms", "0.1 μs"}},
    {0, 0, 0, {"0時間0分0.0000000秒", "0.0000000 s", "0.0000 ms", "0.0 μs"}},
    // A full timer period apart reads as no time at all.
    {4294967295, 4294967295, 4, {"0時間0分0.0000000秒", "0.0000000 s", "0.0000 ms", "0.0 μs"}},
};

TEST(FormatIntervalTest, WorkedExamplesInEveryModeAndDecimalMark) {
  // The decimal mark is passed through as given, multi-byte marks included.
  for (std::string_view mark : {".", ",", "\xD9\xAB"}) {
    for (const Example& e : kExamples) {
      for (int mode = 1; mode <= 4; ++mode) {
        const std::string want = Replace(e.texts[static_cast<std::size_t>(mode - 1)], ".", mark);
        char out[kMaxIntervalText];
        const std::size_t length =
            FormatInterval(Capture(e.current), Capture(e.previous), e.base_timer_index, mode, mark, out);
        EXPECT_EQ(std::string_view(out, length), want)
            << e.current << " after " << e.previous << ", index " << e.base_timer_index << ", mode " << mode
            << ", mark '" << mark << "'";
        EXPECT_EQ(IntervalText(Capture(e.current), Capture(e.previous), e.base_timer_index, mode, mark),
                  want);
      }
    }
  }
}

TEST(FormatIntervalTest, ModesOutsideOneToFourTakeTheMicrosecondForm) {
  for (const Example& e : kExamples) {
    for (int mode : {0, 5, -1, 1000}) {
      EXPECT_EQ(IntervalText(Capture(e.current), Capture(e.previous), e.base_timer_index, mode, "."),
                e.texts[3])
          << e.current << " after " << e.previous << ", index " << e.base_timer_index << ", mode " << mode;
    }
  }
}

TEST(FormatIntervalTest, TheMicroLetterIsGreekMu) {
  const std::string text = IntervalText(Capture(1), Capture(0), 0, kModeUsec, ".");
  EXPECT_EQ(text, "0.1 \xCE\xBCs");
}

// Captures that are not whole ticks never come from a unit; they take the floating-point route of
// dividing the difference as a double and rounding the quotient back to ten-thousandths.
TEST(IntervalMsTest, PartialTicksAreScaledThroughDoubles) {
  EXPECT_EQ(IntervalMs(Fixed4::FromRaw(5000), Fixed4::FromRaw(0), 1).raw(), 5);
  // 1.5 / 10000 as a double scales back to just under 1.5, so it rounds down, not to even.
  EXPECT_EQ(IntervalMs(Fixed4::FromRaw(15000), Fixed4::FromRaw(0), 0).raw(), 1);
  EXPECT_EQ(IntervalMs(Fixed4::FromRaw(25000), Fixed4::FromRaw(0), 3).raw(), 2500);
  EXPECT_EQ(IntervalMs(Fixed4::FromRaw(15000), Fixed4::FromRaw(0), 4).raw(), 15000);
}

// Direct calls with values that no interval takes: a negative value is its magnitude with a minus,
// and the largest magnitudes neither overflow nor outgrow the buffer.
TEST(FormatterTest, ValuesBeyondTheIntervalRange) {
  char out[kMaxIntervalText];
  const auto text = [&out](std::size_t length) { return std::string_view(out, length); };
  EXPECT_EQ(text(FormatSec(Fixed4::FromRaw(-5), ".", out)), "-0.0000005 s");
  EXPECT_EQ(text(FormatMsec(Fixed4::FromRaw(-5), ".", out)), "-0.0005 ms");
  EXPECT_EQ(text(FormatUsec(Fixed4::FromRaw(-5), ".", out)), "-0.5 μs");
  EXPECT_EQ(text(FormatHms(Fixed4::FromRaw(-INT64_C(36000005000)), ".", out)), "-1時間0分-0.0005000秒");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(text(FormatUsec(Fixed4::FromRaw(kMax), "\xF0\x9F\x98\x80", out)),
            "922337203685477580\xF0\x9F\x98\x80"
            "7 μs");
  EXPECT_EQ(text(FormatMsec(Fixed4::FromRaw(kMin), ".", out)), "-922337203685477.5808 ms");
  EXPECT_EQ(text(FormatHms(Fixed4::FromRaw(kMax), ".", out)), "256204778時間48分5.4775807秒");
}

// ---------------------------------------------------------------------------------------------
// Property: random capture pairs against an integer-only model of the texts

// Tenths of a microsecond per timer tick, by base timer index.
uint64_t TenthsPerTick(int base_timer_index) {
  switch (base_timer_index) {
    case 0:
      return 1;  // 100 ns
    case 1:
      return 10;  // 1 us
    case 2:
      return 100;  // 10 us
    case 3:
      return 1000;  // 100 us
    default:
      return 10000;  // 1 ms
  }
}

class TextBuilder {
 public:
  TextBuilder& Add(std::string_view s) {
    text_.append(s);
    return *this;
  }
  TextBuilder& Add(uint64_t v) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, v);
    text_.append(digits, result.ptr);
    return *this;
  }
  TextBuilder& AddPadded(uint64_t v, std::size_t width) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, v);
    const auto length = static_cast<std::size_t>(result.ptr - digits);
    if (length < width) text_.append(width - length, '0');
    text_.append(digits, result.ptr);
    return *this;
  }
  void Clear() { text_.clear(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Fills texts[mode - 1] for display modes 1 to 4.
void ModelTexts(uint64_t current, uint64_t previous, int base_timer_index,
                std::array<TextBuilder, 4>& texts) {
  const uint64_t ticks = current >= previous ? current - previous : current + kTimerPeriod - previous;
  const uint64_t tenths = ticks * TenthsPerTick(base_timer_index);  // tenths of a microsecond
  constexpr uint64_t kSecond = 10'000'000;
  constexpr uint64_t kMinute = 60 * kSecond;
  constexpr uint64_t kHour = 60 * kMinute;
  const uint64_t hours = tenths / kHour;
  const uint64_t minutes = (tenths - hours * kHour) / kMinute;
  const uint64_t rest = tenths - hours * kHour - minutes * kMinute;
  for (TextBuilder& t : texts) t.Clear();
  texts[0].Add(hours).Add("時間").Add(minutes).Add("分");
  texts[0].Add(rest / kSecond).Add(".").AddPadded(rest % kSecond, 7).Add("秒");
  texts[1].Add(tenths / kSecond).Add(".").AddPadded(tenths % kSecond, 7).Add(" s");
  texts[2].Add(tenths / 10'000).Add(".").AddPadded(tenths % 10'000, 4).Add(" ms");
  texts[3].Add(tenths / 10).Add(".").AddPadded(tenths % 10, 1).Add(" μs");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A million random pairs per base timer index, each checked in all four modes. Sanitizer builds
// run many times slower; there PELCOR_INTERVAL_PAIRS may set a smaller sample (the build sets it for
// CTest).
int RandomPairCount() {
  constexpr int kPairs = 1'000'000;
  if (!kSanitized) return kPairs;
  const char* configured = std::getenv("PELCOR_INTERVAL_PAIRS");
  const int count = configured != nullptr ? std::atoi(configured) : 0;
  return count > 0 ? count : kPairs;
}

class IntervalProperty : public ::testing::TestWithParam<int> {
 protected:
  // Checks one pair in all four modes; false once the failure budget is spent.
  bool Check(uint64_t current, uint64_t previous) {
    const int index = GetParam();
    ModelTexts(current, previous, index, want_);
    for (int mode = 1; mode <= 4; ++mode) {
      char out[kMaxIntervalText];
      const std::size_t length = FormatInterval(Capture(current), Capture(previous), index, mode, ".", out);
      const std::string& want = want_[static_cast<std::size_t>(mode - 1)].text();
      if (std::string_view(out, length) != want) {
        ADD_FAILURE() << "current " << current << ", previous " << previous << ", index " << index
                      << ", mode " << mode << ": got '" << std::string_view(out, length) << "', want '"
                      << want << "'";
        if (++failures_ >= 5) return false;
      }
    }
    return true;
  }

  std::array<TextBuilder, 4> want_;
  int failures_ = 0;
};

TEST_P(IntervalProperty, RandomPairsMatchTheIntegerModel) {
  const uint64_t seed = 0x5eed0000u + static_cast<uint64_t>(GetParam() + 1);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  const int pairs = RandomPairCount();
  for (int i = 0; i < pairs; ++i) {
    const uint64_t r = rng();
    const uint64_t previous = r >> 32;
    uint64_t current = r & 0xFFFFFFFFu;
    if (i % 2 == 1) {
      // Half the pairs lie a log-uniform distance apart, so that short intervals, and every
      // length of hours, minutes and seconds, turn up as often as long ones.
      const auto bits = static_cast<int>(rng() % 33);
      const uint64_t distance = bits == 0 ? 0 : rng() >> (64 - bits);
      current = (previous + distance) % kTimerPeriod;
    }
    if (!Check(current, previous)) return;
  }
}

TEST_P(IntervalProperty, BoundaryPairsMatchTheIntegerModel) {
  const uint64_t edges[] = {0,
                            1,
                            2,
                            (uint64_t{1} << 31) - 1,
                            uint64_t{1} << 31,
                            (uint64_t{1} << 31) + 1,
                            kTimerPeriod - 2,
                            kTimerPeriod - 1};
  for (uint64_t current : edges) {
    for (uint64_t previous : edges) {
      if (!Check(current, previous)) return;
    }
  }
  // Interval lengths (tenths of a microsecond) where a carry or a digit count changes: whole
  // seconds, minutes and hours up to the first and from the last hundred multiples the timer spans,
  // and powers of ten of microseconds, milliseconds and seconds.
  std::vector<uint64_t> lengths;
  for (uint64_t unit : {uint64_t{10'000'000}, uint64_t{600'000'000}, uint64_t{36'000'000'000}}) {
    const uint64_t last = 4'294'967'295 * 10'000 / unit;
    for (uint64_t k = 1; k <= last; k = (k == 100 && last > 200) ? last - 100 : k + 1) {
      lengths.push_back(k * unit);
    }
  }
  for (uint64_t unit : {uint64_t{10}, uint64_t{10'000}, uint64_t{10'000'000}}) {
    for (uint64_t power = 1; power * unit <= 4'294'967'295 * uint64_t{10'000}; power *= 10) {
      lengths.push_back(power * unit);
    }
  }
  // One tick either side of each length the base timer can reach, measured from 0, from an
  // arbitrary capture, and across the wrap.
  const uint64_t tick = TenthsPerTick(GetParam());
  for (uint64_t length : lengths) {
    const uint64_t nearest = length / tick;
    for (uint64_t ticks : {nearest - 1, nearest, nearest + 1}) {
      if (ticks == 0 || ticks >= kTimerPeriod) continue;
      if (!Check(ticks, 0)) return;
      if (!Check((ticks + 1000) % kTimerPeriod, 1000)) return;
      if (!Check(ticks / 2, kTimerPeriod - (ticks - ticks / 2))) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BaseTimers, IntervalProperty, ::testing::Values(-1, 0, 1, 2, 3, 4, 5),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return param_info.param < 0 ? std::string("IndexMinus1")
                                                       : "Index" + std::to_string(param_info.param);
                         });

}  // namespace
}  // namespace pelcor
