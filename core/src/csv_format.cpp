#include "pelcor/csv_format.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "pelcor/interval_statistics.h"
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
        sink_->OverflowInterval(interval);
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

// Rows are written into room that has at least kRowSlack bytes after the row's end: every number is
// written eight bytes at a time, whatever its length, and the next field overwrites the rest. A
// run of twelve fast channels writes almost a million rows a second; the digits are most of the
// cost of a row.
constexpr std::size_t kRowSlack = 8;
constexpr std::size_t kRowRoom = 128 + kRowSlack;  // five numbers of at most 20 digits, separators

static_assert(std::endian::native == std::endian::little, "the digits go to memory first digit first");

constexpr uint32_t kEightDigits = 100'000'000;
constexpr uint64_t kSixteenDigits = uint64_t{kEightDigits} * kEightDigits;
constexpr uint64_t kAsciiZeros = 0x3030303030303030;

// The eight decimal digits of n < 10^8 (leading zeros included) as values 0..9, one per byte, the
// first digit in the lowest byte. No loop: the number is split into two halves of four digits, each
// into pairs, each into digits, all halves, pairs and digits at once in their own lanes of the word
// (the multiply-and-shift steps are exact divisions by 100 and 10 in these ranges).
uint64_t EightDigitValues(uint32_t n) {
  const uint64_t fours = (n / 10000) | (static_cast<uint64_t>(n % 10000) << 32);
  const uint64_t hundreds = ((fours * 10486) >> 20) & 0x0000007F0000007F;
  const uint64_t twos = hundreds | ((fours - hundreds * 100) << 16);
  const uint64_t tens = ((twos * 103) >> 10) & 0x000F000F000F000F;
  return tens | ((twos - tens * 10) << 8);
}

char* WriteEight(char* at, uint64_t digits) {
  std::memcpy(at, &digits, sizeof digits);
  return at + sizeof digits;
}

// "00" .. "99".
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

char* WritePair(char* at, uint32_t n) {
  std::memcpy(at, &kDigitPairs[2 * n], 2);
  return at + 2;
}

// n < 10^8 without leading zeros. Most numbers of a row are short (an interval's whole seconds, its
// ticks at a fast input, the time's seconds in the first minutes): a digit or two from a table.
char* WriteUpToEight(char* at, uint32_t n) {
  if (n < 100) {
    if (n >= 10) return WritePair(at, n);
    *at = static_cast<char>('0' + n);
    return at + 1;
  }
  if (n < 10000) {
    const uint32_t high = n / 100;
    if (high >= 10) {
      at = WritePair(at, high);
    } else {
      *at++ = static_cast<char>('0' + high);
    }
    return WritePair(at, n % 100);
  }
  const uint64_t values = EightDigitValues(n);
  const int leading_zeros = std::countr_zero(values) / 8;
  WriteEight(at, (values | kAsciiZeros) >> (8 * leading_zeros));
  return at + 8 - leading_zeros;
}

char* WriteUnsigned(char* at, uint64_t value) {
  if (value < kEightDigits) return WriteUpToEight(at, static_cast<uint32_t>(value));
  if (value >= kSixteenDigits) return std::to_chars(at, at + 20, value).ptr;
  at = WriteUpToEight(at, static_cast<uint32_t>(value / kEightDigits));
  return WriteEight(at, EightDigitValues(static_cast<uint32_t>(value % kEightDigits)) | kAsciiZeros);
}

// Seconds with a fixed number of decimals; the divisors are constants, so no division is made.
template <std::size_t Decimals>
char* WriteSecondsWith(char* at, uint64_t ticks) {
  static_assert(Decimals < 8);
  constexpr uint64_t kScale = kPowersOfTen[Decimals];
  at = WriteUnsigned(at, ticks / kScale);
  *at++ = '.';
  // The fraction's eight digits without the 8 - Decimals leading zeros it always has.
  const uint64_t fraction = EightDigitValues(static_cast<uint32_t>(ticks % kScale)) | kAsciiZeros;
  WriteEight(at, fraction >> (8 * (8 - Decimals)));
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

// The row at `at` (kRowRoom bytes of room); returns its end.
char* WriteCsvRow(char* at, const CsvRow& row, int base_timer) {
  at = WriteUnsigned(at, row.index);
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
  return at;
}

CsvRow RowOf(const CaptureLine& capture) {
  return CsvRow{capture.index, capture.capture, capture.capture - capture.previous, capture.elapsed_ticks,
                capture.fifo_overflow};
}

// Rows straight into the file's buffer, without a string of their own.
class CsvLineWriter final : public LineWriter {
 public:
  explicit CsvLineWriter(int base_timer) : base_timer_(base_timer) {}

  void Append(const CaptureLine& capture, LogWriter& out) override {
    out.EndLine(WriteCsvRow(out.LineRoom(kRowRoom), RowOf(capture), base_timer_));
  }

 private:
  int base_timer_;
};

}  // namespace

void AppendSeconds(uint64_t ticks, int base_timer, std::string& out) {
  char buffer[kRowRoom];
  out.append(buffer, static_cast<std::size_t>(WriteSeconds(buffer, ticks, base_timer) - buffer));
}

void AppendCsvRow(const CsvRow& row, int base_timer, std::string& out) {
  char buffer[kRowRoom];
  out.append(buffer, static_cast<std::size_t>(WriteCsvRow(buffer, row, base_timer) - buffer));
}

namespace {

// The rows of AppendCsvCapture, written straight into the file's buffer.
std::unique_ptr<LineWriter> MakeCsvLineWriter(const RunSettings& settings) {
  return std::make_unique<CsvLineWriter>(settings.base_timer);
}

std::vector<std::string> CsvHeader(const RunSettings& /*settings*/) {
  return {std::string(kCsvHeader)};
}

void AppendCsvCapture(const CaptureLine& capture, const RunSettings& settings, std::string& out) {
  AppendCsvRow(RowOf(capture), settings.base_timer, out);
}

bool ClaimsCsv(std::string_view first_line) {
  return first_line.starts_with("index,");
}

std::unique_ptr<LogLineReader> MakeCsvReader(const std::string& name, LogData* data, IntervalSink* sink) {
  return std::make_unique<CsvReader>(name, data, sink);
}

}  // namespace

constinit const LogFormat kCsvLogFormat{
    .name = kCsvFormatName,
    .extension = kCsvExtension,
    .description = "one row of figures per capture, FIFO overflows marked, UTF-8",
    .header = CsvHeader,
    .line = AppendCsvCapture,
    .line_writer = MakeCsvLineWriter,
    .claims = ClaimsCsv,
    .reader = MakeCsvReader,
};

}  // namespace pelcor
