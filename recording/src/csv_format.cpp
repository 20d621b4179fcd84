#include "pelcor/csv_format.h"

#include <array>
#include <charconv>
#include <cstring>

#include "pelcor/interval_statistics.h"
#include "pelcor/log_reader.h"
#include "pelcor/timer_settings.h"

namespace pelcor {

namespace {

constexpr std::array<uint64_t, 8> kPowersOfTen{1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

void AppendUnsigned(uint64_t value, std::string& out) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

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

void AppendSeconds(uint64_t ticks, int base_timer, std::string& out) {
  const auto decimals = static_cast<std::size_t>(kSecondDecimals[static_cast<std::size_t>(base_timer)]);
  const uint64_t scale = kPowersOfTen[decimals];
  AppendUnsigned(ticks / scale, out);
  out.push_back('.');
  char digits[8];
  uint64_t fraction = ticks % scale;
  for (std::size_t i = decimals; i > 0; --i) {
    digits[i - 1] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out.append(digits, decimals);
}

void AppendCsvRow(const CsvRow& row, int base_timer, std::string& out) {
  AppendUnsigned(row.index, out);
  out.push_back(',');
  AppendUnsigned(row.timer, out);
  out.push_back(',');
  AppendUnsigned(row.ticks, out);
  out.push_back(',');
  AppendSeconds(row.ticks, base_timer, out);
  out.push_back(',');
  AppendSeconds(row.elapsed_ticks, base_timer, out);
  out.append(row.fifo_overflow ? ",1" : ",0");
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
