#include "pelcor/csv_format.h"

#include <array>
#include <charconv>
#include <cstring>

#include "pelcor/interval_statistics.h"
#include "pelcor/log_reader.h"
#include "pelcor/log_writer.h"
#include "pelcor/timer_settings.h"

namespace pelcor {

namespace {

constexpr std::array<uint64_t, 8> kPowersOfTen{1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

constexpr uint64_t kTenthsPerSecond = 10'000'000;
// A csv file does not say its base timer: the longest interval at the coarsest one.
constexpr int64_t kLongestCsvInterval = LongestInterval(PELCOR_BASE_TIMERS - 1);

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The header row, then rows read in one pass over the bytes: this is where the time of a large
// file goes.
class CsvReader final : public LogLineReader {
 public:
  using LogLineReader::LogLineReader;

  // `text` holds whole lines, each ended by LF: the scanners below stop at it without a bounds test.
  bool Feed(std::string_view text) override {
    const char* p = text.data();
    const char* const end = p + text.size();
    if (line_ == 0 && p < end) {
      ++line_;
      if (NextLine(p, end) != kCsvHeader) {
        return Fail("not a pelcor csv header (expected \"" + std::string(kCsvHeader) + "\")");
      }
      data_->header_lines = 1;
    }
    return Rows(p, end);
  }

  bool Finish() override {
    data_->resolution = static_cast<int64_t>(kPowersOfTen[static_cast<std::size_t>(7 - most_decimals_)]);
    return true;
  }

 private:
  bool RowFail() { return Fail("not a row of " + std::string(kCsvHeader)); }

  // Rows of index,timer,ticks,interval_s,time_s,fifo_overflow up to `end` (just after an LF).
  bool Rows(const char* p, const char* const end) {
    while (p < end) {
      ++line_;
      // Digits accumulate unsigned (wrapping harmlessly); their count is checked afterwards.
      const char* field = p;
      uint64_t index = 0;
      while (IsDigit(*p)) index = index * 10 + static_cast<uint64_t>(*p++ - '0');
      if (p == field || p - field > 19 || *p != ',') return RowFail();
      for (int skip = 0; skip < 2; ++skip) {  // timer, ticks
        field = ++p;
        while (IsDigit(*p)) ++p;
        if (p == field || *p != ',') return RowFail();
      }
      field = ++p;
      uint64_t whole = 0;
      while (IsDigit(*p)) whole = whole * 10 + static_cast<uint64_t>(*p++ - '0');
      if (p == field || p - field > 11) return RowFail();
      uint64_t fraction = 0;
      std::ptrdiff_t decimals = 0;
      if (*p == '.') {
        field = ++p;
        while (IsDigit(*p)) fraction = fraction * 10 + static_cast<uint64_t>(*p++ - '0');
        decimals = p - field;
        if (decimals == 0 || decimals > 7) return RowFail();
      }
      if (decimals > most_decimals_) most_decimals_ = decimals;
      if (*p != ',') return RowFail();
      field = ++p;  // time_s
      while (IsDigit(*p)) ++p;
      if (p == field) return RowFail();
      if (*p == '.') {
        field = ++p;
        while (IsDigit(*p)) ++p;
        if (p == field) return RowFail();
      }
      if (*p != ',') return RowFail();
      const char flag = *++p;
      if (flag != '0' && flag != '1') return RowFail();
      if (*++p == '\r') ++p;
      if (*p != '\n') return RowFail();
      ++p;
      // At most 11 whole digits: this fits 64 bits, and the bound keeps every figure exact.
      const uint64_t tenths =
          whole * kTenthsPerSecond + fraction * kPowersOfTen[static_cast<std::size_t>(7 - decimals)];
      if (tenths > static_cast<uint64_t>(kLongestCsvInterval)) {
        return Fail("an interval longer than a unit measures (more than " + SecondsText(kLongestCsvInterval) +
                    ")");
      }
      const auto interval = static_cast<int64_t>(tenths);
      if (line_ == 2 && index == 1) {
        data_->first = interval;
      } else if (flag == '1') {
        ++data_->overflow_rows;
      } else {
        sink_->Interval(interval);
      }
    }
    return true;
  }

  std::ptrdiff_t most_decimals_ = 0;  // decimals of interval_s, which say the file's resolution
};

}  // namespace

namespace {

// The row is written into a buffer on the stack and appended to `out` once: a run of twelve fast
// channels writes almost a million rows a second, and one append per field cost more than the
// digits themselves.
constexpr std::size_t kRowBufferSize = 128;  // five numbers of at most 20 digits, their separators

char* WriteUnsigned(char* at, uint64_t value) {
  return std::to_chars(at, at + 20, value).ptr;
}

// Seconds with a fixed number of decimals; the divisors are constants, so no division is made.
template <std::size_t Decimals>
char* WriteSecondsWith(char* at, uint64_t ticks) {
  constexpr uint64_t kScale = kPowersOfTen[Decimals];
  at = WriteUnsigned(at, ticks / kScale);
  *at++ = '.';
  auto fraction = static_cast<uint32_t>(ticks % kScale);
  for (std::size_t i = Decimals; i > 0; --i) {
    at[i - 1] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return at + Decimals;
}

char* WriteSeconds(char* at, uint64_t ticks, int base_timer) {
  switch (kSecondDecimals[static_cast<std::size_t>(base_timer)]) {
    case 7:
      return WriteSecondsWith<7>(at, ticks);
    case 6:
      return WriteSecondsWith<6>(at, ticks);
    case 5:
      return WriteSecondsWith<5>(at, ticks);
    case 4:
      return WriteSecondsWith<4>(at, ticks);
    default:
      static_assert(kSecondDecimals.back() == 3, "every base timer's decimals have a case");
      return WriteSecondsWith<3>(at, ticks);
  }
}

}  // namespace

void AppendSeconds(uint64_t ticks, int base_timer, std::string& out) {
  char buffer[kRowBufferSize];
  out.append(buffer, static_cast<std::size_t>(WriteSeconds(buffer, ticks, base_timer) - buffer));
}

void AppendCsvRow(const CsvRow& row, int base_timer, std::string& out) {
  char buffer[kRowBufferSize];
  char* at = WriteUnsigned(buffer, row.index);
  *at++ = ',';
  at = WriteUnsigned(at, row.timer);
  *at++ = ',';
  at = WriteUnsigned(at, row.ticks);
  *at++ = ',';
  at = WriteSeconds(at, row.ticks, base_timer);
  *at++ = ',';
  at = WriteSeconds(at, row.elapsed_ticks, base_timer);
  *at++ = ',';
  *at++ = row.fifo_overflow ? '1' : '0';
  out.append(buffer, static_cast<std::size_t>(at - buffer));
}

namespace {

// A number's decimal text beside its value, for a counter that grows a little from row to row: the
// difference is added to the digits in place, which costs a digit or two where a conversion costs
// every digit. With `decimals` the text is the number of ticks as seconds ("12.3456789").
class DecimalText {
 public:
  // Write copies this many bytes whatever the text's length: one fixed copy beats a copy of the
  // exact length, and the next field or the line end overwrites the bytes after the text.
  static constexpr std::size_t kCopy = 24;

  explicit DecimalText(std::size_t decimals) : decimals_(decimals) { Set(0); }

  // Writes `value`'s text at `at`, which has room for kCopy bytes; returns the text's end.
  char* Write(uint64_t value, char* at) {
    if (value != value_) Move(value);
    std::memcpy(at, start_, kCopy);
    return at + (end() - start_);
  }

 private:
  static constexpr std::size_t kSize = 48;
  static constexpr std::size_t kEnd = 32;  // 20 digits and a point end here, with kCopy bytes after the start
  static_assert(kEnd >= 21 && kEnd - 21 + kCopy <= kSize);
  // Past this an addition could overflow the digit's sum; such a step is converted instead.
  static constexpr uint64_t kLargestStep = uint64_t{1} << 60;

  char* end() { return text_ + kEnd; }

  void Move(uint64_t value) {
    if (value > value_ && value - value_ < kLargestStep) {
      Add(value - value_);
    } else {
      Set(value);
    }
    value_ = value;
  }

  void Add(uint64_t step) {
    char* const point = decimals_ == 0 ? nullptr : end() - 1 - decimals_;
    char* digit = end() - 1;
    for (uint64_t carry = step; carry != 0; --digit) {
      if (digit == point) --digit;
      if (digit < start_) {
        *digit = '0';
        start_ = digit;
      }
      const uint64_t sum = static_cast<uint64_t>(*digit - '0') + carry;
      *digit = static_cast<char>('0' + sum % 10);
      carry = sum / 10;
    }
  }

  void Set(uint64_t value) {
    char* digit = end();
    for (std::size_t i = 0; i < decimals_; ++i, value /= 10) *--digit = static_cast<char>('0' + value % 10);
    if (decimals_ != 0) *--digit = '.';
    do {
      *--digit = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    start_ = digit;
  }

  std::size_t decimals_;
  uint64_t value_ = 0;
  char text_[kSize] = {};
  char* start_ = text_ + kEnd;
};

class CsvLineWriter final : public LineWriter {
 public:
  explicit CsvLineWriter(int base_timer)
      : base_timer_(base_timer),
        elapsed_(static_cast<std::size_t>(kSecondDecimals[static_cast<std::size_t>(base_timer)])) {}

  void Append(const CaptureLine& capture, LogWriter& out) override {
    char* const line = out.LineRoom(kRowBufferSize + DecimalText::kCopy);
    char* at = index_.Write(capture.index, line);
    *at++ = ',';
    at = timer_.Write(capture.capture, at);
    *at++ = ',';
    const uint32_t ticks = capture.capture - capture.previous;
    at = WriteUnsigned(at, ticks);
    *at++ = ',';
    at = WriteSeconds(at, ticks, base_timer_);
    *at++ = ',';
    at = elapsed_.Write(capture.elapsed_ticks, at);
    *at++ = ',';
    *at++ = capture.fifo_overflow ? '1' : '0';
    out.EndLine(at);
  }

 private:
  int base_timer_;
  DecimalText index_{0};
  DecimalText timer_{0};
  DecimalText elapsed_;
};

}  // namespace

std::unique_ptr<LineWriter> MakeCsvLineWriter(const RunSettings& settings) {
  return std::make_unique<CsvLineWriter>(settings.base_timer);
}

std::vector<std::string> CsvHeader(const RunSettings& /*settings*/) {
  return {std::string(kCsvHeader)};
}

void AppendCsvCapture(const CaptureLine& capture, const RunSettings& settings, std::string& out) {
  AppendCsvRow(CsvRow{capture.index, capture.capture, capture.capture - capture.previous,
                      capture.elapsed_ticks, capture.fifo_overflow},
               settings.base_timer, out);
}

bool ClaimsCsv(std::string_view first_line) {
  return first_line.starts_with("index,");
}

std::unique_ptr<LogLineReader> MakeCsvReader(const std::string& name, LogData* data, IntervalSink* sink) {
  return std::make_unique<CsvReader>(name, data, sink);
}

}  // namespace pelcor
