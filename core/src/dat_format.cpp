#include "pelcor/dat_format.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "pelcor/cp932.h"
#include "pelcor/interval_format.h"
#include "pelcor/interval_statistics.h"
#include "pelcor/timer_settings.h"

namespace pelcor {

namespace {

constexpr std::array<std::string_view, 12> kEnglishMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int64_t kTenthsPerSecond = 10'000'000;
// Indexed by a count of decimals: ReadDecimal's callers pass 7, 4 or 1 as the most decimals, so
// both indexes it uses stay within 0..7.
constexpr std::array<int64_t, 8> kPow10{1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// The CP932 bytes of the units in data lines.
constexpr std::string_view kHoursMark = "\x8E\x9E\x8A\xD4";  // 時間
constexpr std::string_view kMinutesMark = "\x95\xAA";        // 分
constexpr std::string_view kSecondsMark = "\x95\x62";        // 秒
constexpr std::string_view kMicroSuffix = " \x83\xCAs";      // " μs"

std::string TwoDigits(int value) {
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%02d", value);
  return std::string(text, static_cast<std::size_t>(length));
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits at p (at most 18); advances p. False when there is none.
bool ReadDigits(const char*& p, const char* end, int64_t* value) {
  // The cap of 18 digits keeps v below 10^18, inside int64_t. The last test fails a number with a
  // 19th digit rather than splitting it in two; "12分" reads 12 and stops at the mark.
  const char* start = p;
  int64_t v = 0;
  while (p < end && IsDigit(*p) && p - start < 18) v = v * 10 + (*p++ - '0');
  *value = v;
  return p > start && (p == end || !IsDigit(*p));
}

__extension__ typedef __int128 Wide;  // 18 digits scaled by 10^7, or hours by 3600 * 10^7, exceed 64 bits

// A decimal "123.4567" (mark "." or ",") with at most `max_decimals` decimals, scaled to
// 10^max_decimals units; advances p.
bool ReadDecimal(const char*& p, const char* end, int max_decimals, Wide* value) {
  // Example with max_decimals 4: "1.5" gives whole 1, fraction 5 and decimals 1, so 1 * 10^4 + 5 *
  // 10^3 = 15000. More decimals than allowed fail rather than round.
  int64_t whole = 0;
  if (!ReadDigits(p, end, &whole)) return false;
  int64_t fraction = 0;
  int decimals = 0;
  if (p < end && (*p == '.' || *p == ',')) {
    ++p;
    while (p < end && IsDigit(*p)) {
      if (decimals == max_decimals) return false;
      fraction = fraction * 10 + (*p++ - '0');
      ++decimals;
    }
    // A mark with no digit after it, as in "12.", is refused.
    if (decimals == 0) return false;
  }
  *value = Wide{whole} * kPow10[static_cast<std::size_t>(max_decimals)] +
           fraction * kPow10[static_cast<std::size_t>(max_decimals - decimals)];
  return true;
}

// A value beyond int64_t is held at its largest: longer than any interval, never wrapped.
int64_t Clamped(Wide value) {
  return value > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                     : static_cast<int64_t>(value);
}

// Matches the bytes exactly; on a mismatch p stays where it was.
bool Consume(const char*& p, const char* end, std::string_view text) {
  if (static_cast<std::size_t>(end - p) < text.size() || std::memcmp(p, text.data(), text.size()) != 0)
    return false;
  p += text.size();
  return true;
}

// A decimal with `decimals` places followed by exactly `suffix` up to the end.
bool DecimalWithSuffix(const char* p, const char* end, int decimals, std::string_view suffix,
                       int64_t* value) {
  // p is a copy, so the caller can try each suffix form again from the same start.
  Wide scaled = 0;
  if (!ReadDecimal(p, end, decimals, &scaled) ||
      std::string_view(p, static_cast<std::size_t>(end - p)) != suffix)
    return false;
  *value = Clamped(scaled);
  return true;
}

// The header's four lines, then intervals in any display form (the decimal mark "." or ",").
class DatReader final : public LogLineReader {
 public:
  using LogLineReader::LogLineReader;

  bool Feed(std::string_view text) override {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
      const std::string_view line = NextLine(p, end);
      ++line_;
      if (!Line(line)) return false;
    }
    return true;
  }

  bool Finish() override {
    if (line_ < kDatHeaderLines) return Fail("a dat file has four header lines");
    data_->resolution = kTenthsOfUsPerTick[static_cast<std::size_t>(data_->base_timer)];
    return true;
  }

 private:
  bool Line(std::string_view line) {
    if (line_ <= kDatHeaderLines) {
      data_->header_lines = line_;
      static const std::string kBaseLabel = ToCp932(kBaseTimerLabel);
      static const std::string kDividerLabelBytes = ToCp932(kDividerLabel);
      static const std::string kEdgeLabelBytes = ToCp932(kEdgeLabel);
      if (line_ == 2) {
        std::optional<int> base;
        if (line.starts_with(kBaseLabel)) base = ParseBaseTimer(line.substr(kBaseLabel.size()));
        if (!base) return Fail("not a dat header: line 2 names no base timer (\"基準タイマー = 100ns\")");
        data_->base_timer = *base;
      } else if (line_ == 3 && !line.starts_with(kDividerLabelBytes)) {
        return Fail("not a dat header: line 3 names no divider (\"分周器 = 1/1\")");
      } else if (line_ == 4 && !line.starts_with(kEdgeLabelBytes)) {
        return Fail("not a dat header: line 4 names no edge (\"入力エッジ = ...\")");
      }
      return true;
    }
    int64_t value = 0;
    if (!ParseDatInterval(line, &value)) {
      return Fail(
          "not an interval in any of the four forms (\"0時間0分0.1000000秒\", \"0.1000000 s\", "
          "\"100.0000 ms\", \"100000.0 μs\")");
    }
    // The bound depends on the base timer from the header, so a value a faster timer could not
    // count is refused.
    const int64_t longest = LongestInterval(data_->base_timer);
    if (value > longest) {
      return Fail("an interval longer than the unit's timer counts at " +
                  std::string(kBaseTimerTexts[static_cast<std::size_t>(data_->base_timer)]) + " (more than " +
                  SecondsText(longest) + ")");
    }
    // The sink may refuse the line, with error_ set, and reading stops there.
    if (!sink_->Line(value, data_->base_timer, &error_)) return false;
    // A file that --split started after another of the same run begins with an ordinary interval.
    if (line_ == kDatHeaderLines + 1 && data_->continues.empty()) {
      // The first interval of a file that continues nothing is kept apart as the run's first value
      // rather than counted as an interval.
      data_->first = value;
    } else {
      sink_->Interval(value);
    }
    return true;
  }
};

}  // namespace

std::string HeaderDateLine(const HeaderTime& time, const std::array<std::string, 12>& month_abbreviations,
                           std::string_view time_separator) {
  // A month outside 1..12 leaves the name empty instead of indexing out of range.
  const std::string month_name = time.month >= 1 && time.month <= 12
                                     ? month_abbreviations[static_cast<std::size_t>(time.month - 1)]
                                     : std::string();
  // The 12-hour clock: hour 0 becomes "12 … AM", 12 becomes "12 … PM" and 13 becomes "01 … PM".
  const int hour12 = time.hour % 12 == 0 ? 12 : time.hour % 12;
  char year[16];
  const int year_length = std::snprintf(year, sizeof year, "%04d", time.year);
  std::string line = month_name + "-" + TwoDigits(time.day) + " " +
                     std::string(year, static_cast<std::size_t>(year_length)) + " " + TwoDigits(hour12);
  line.append(time_separator).append(TwoDigits(time.minute)).append(time_separator);
  line += TwoDigits(time.second) + (time.hour < 12 ? " AM" : " PM");
  return line;
}

std::string HeaderDateLine(const std::tm& t) {
  std::array<std::string, 12> months;
  for (std::size_t m = 0; m < months.size(); ++m) months[m] = std::string(kEnglishMonths[m]);
  // std::tm counts months from 0 and years from 1900; a month outside 0..11 falls back to January.
  const int month = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  return HeaderDateLine(HeaderTime{t.tm_year + 1900, month + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec},
                        months, ":");
}

std::array<std::string, kDatHeaderLines> DatHeaderLines(std::string date_line,
                                                        std::string_view base_timer_text,
                                                        std::string_view divider_text, bool rising_edge) {
  return {std::move(date_line), std::string(kBaseTimerLabel).append(base_timer_text),
          std::string(kDividerLabel).append(divider_text),
          std::string(kEdgeLabel).append(rising_edge ? kRisingEdgeText : kFallingEdgeText)};
}

std::array<std::string, kDatHeaderLines> DatHeaderLines(const std::tm& local_time, int base_timer,
                                                        int divider, int edge) {
  // Edge 0 is written as the rising edge.
  return DatHeaderLines(HeaderDateLine(local_time), kBaseTimerTexts[static_cast<std::size_t>(base_timer)],
                        kDividerTexts[static_cast<std::size_t>(divider)], edge == 0);
}

void AppendDatLine(uint32_t current, uint32_t previous, int base_timer, int display_mode, std::string& out) {
  char text[kMaxIntervalText];
  // Formatted with "." as the decimal mark into a buffer of kMaxIntervalText bytes, then appended
  // as CP932.
  const std::size_t length = FormatInterval(Fixed4::FromInt(current), Fixed4::FromInt(previous), base_timer,
                                            display_mode, ".", text);
  AppendCp932(std::string_view(text, length), out);
}

bool ParseDatInterval(std::string_view line, int64_t* value) {
  const char* p = line.data();
  const char* const end = p + line.size();
  int64_t number = 0;
  const char* start = p;
  if (!ReadDigits(p, end, &number)) return false;
  // Hours form, example "1時間2分3.5秒": seconds read as 35000000, minutes 2, so (1 * 3600 + 2 * 60) *
  // 10^7 + 35000000 = 37235000000. Minutes above 59 or seconds of 60 or more are refused.
  if (Consume(p, end, kHoursMark)) {
    int64_t minutes = 0;
    Wide seconds = 0;
    if (!ReadDigits(p, end, &minutes) || !Consume(p, end, kMinutesMark) ||
        !ReadDecimal(p, end, 7, &seconds) || !Consume(p, end, kSecondsMark) || p != end || minutes > 59 ||
        seconds >= 60 * kTenthsPerSecond) {
      return false;
    }
    *value = Clamped((Wide{number} * 3600 + minutes * 60) * kTenthsPerSecond + seconds);
    return true;
  }
  // Each form restarts at the line's start, and its decimals make every result 10^7 units per
  // second: "100.0000 ms" gives 100 * 10^4 = 1000000, which is 0.1 s.
  return DecimalWithSuffix(start, end, 7, " s", value) || DecimalWithSuffix(start, end, 4, " ms", value) ||
         DecimalWithSuffix(start, end, 1, kMicroSuffix, value);
}

namespace {

std::vector<std::string> DatHeader(const RunSettings& settings) {
  std::vector<std::string> lines;
  for (const std::string& line :
       DatHeaderLines(settings.start_time, settings.base_timer, settings.divider, settings.edge)) {
    // The header text is built in UTF-8 and stored in CP932, the bytes the reader's labels are
    // compared against.
    lines.push_back(ToCp932(line));
  }
  return lines;
}

void AppendDatCapture(const CaptureLine& capture, const RunSettings& settings, std::string& out) {
  AppendDatLine(capture.capture, capture.previous, settings.base_timer, settings.display_mode, out);
}

std::unique_ptr<LogLineReader> MakeDatReader(const std::string& name, LogData* data, IntervalSink* sink) {
  return std::make_unique<DatReader>(name, data, sink);
}

}  // namespace

// No claims: the dat reader takes every file that no other format claims.
constinit const LogFormat kDatLogFormat{
    .name = kDatFormatName,
    .extension = kDatExtension,
    .description = "the panel's log file: four header lines, then each interval in a display form, CP932",
    .header = DatHeader,
    .line = AppendDatCapture,
    .reader = MakeDatReader,
};

}  // namespace pelcor
