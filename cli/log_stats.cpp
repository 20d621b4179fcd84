#include "log_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "channel_settings.h"
#include "cp932.h"
#include "log_lines.h"
#include "output_file.h"

namespace pelcor::cli {

namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 20;
constexpr int64_t kTenthsPerSecond = 10'000'000;
constexpr std::array<int64_t, 8> kPow10{1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
constexpr int kBarWidth = 40;

// The CP932 bytes of the units in dat lines.
constexpr std::string_view kHoursMark = "\x8E\x9E\x8A\xD4";  // 時間
constexpr std::string_view kMinutesMark = "\x95\xAA";        // 分
constexpr std::string_view kSecondsMark = "\x95\x62";        // 秒
constexpr std::string_view kMicroSuffix = " \x83\xCAs";      // " μs"

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits at p (at most 18); advances p. False when there is none.
bool ReadDigits(const char*& p, const char* end, int64_t* value) {
  const char* start = p;
  int64_t v = 0;
  while (p < end && IsDigit(*p) && p - start < 18) v = v * 10 + (*p++ - '0');
  *value = v;
  return p > start && (p == end || !IsDigit(*p));
}

// A decimal "123.4567" (mark "." or ",") with at most `max_decimals` decimals, scaled to
// 10^max_decimals units; advances p.
bool ReadDecimal(const char*& p, const char* end, int max_decimals, int64_t* value) {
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
    if (decimals == 0) return false;
  }
  *value = whole * kPow10[static_cast<std::size_t>(max_decimals)] +
           fraction * kPow10[static_cast<std::size_t>(max_decimals - decimals)];
  return true;
}

bool Consume(const char*& p, const char* end, std::string_view text) {
  if (static_cast<std::size_t>(end - p) < text.size() || std::memcmp(p, text.data(), text.size()) != 0)
    return false;
  p += text.size();
  return true;
}

// One dat data line in any of the four display forms, in tenths of a microsecond.
bool ParseDatInterval(const char* p, const char* end, int64_t* value) {
  int64_t number = 0;
  const char* start = p;
  if (!ReadDigits(p, end, &number)) return false;
  if (Consume(p, end, kHoursMark)) {
    int64_t minutes = 0, seconds = 0;
    if (!ReadDigits(p, end, &minutes) || !Consume(p, end, kMinutesMark) ||
        !ReadDecimal(p, end, 7, &seconds) || !Consume(p, end, kSecondsMark) || p != end || minutes > 59 ||
        seconds >= 60 * kTenthsPerSecond) {
      return false;
    }
    *value = (number * 3600 + minutes * 60) * kTenthsPerSecond + seconds;
    return true;
  }
  p = start;
  int64_t scaled = 0;
  const char* after = p;
  if (ReadDecimal(after, end, 7, &scaled) &&
      std::string_view(after, static_cast<std::size_t>(end - after)) == " s") {
    *value = scaled;
    return true;
  }
  after = p;
  if (ReadDecimal(after, end, 4, &scaled) &&
      std::string_view(after, static_cast<std::size_t>(end - after)) == " ms") {
    *value = scaled;
    return true;
  }
  after = p;
  if (ReadDecimal(after, end, 1, &scaled) &&
      std::string_view(after, static_cast<std::size_t>(end - after)) == kMicroSuffix) {
    *value = scaled;
    return true;
  }
  return false;
}

class Parser {
 public:
  Parser(const std::string& name, LogData* data, bool keep_order)
      : name_(name), data_(data), keep_order_(keep_order) {}

  // `text` holds whole lines, each ended by LF: the scanners below stop at it without a bounds test.
  bool Feed(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
      if (data_->csv) return CsvRows(p, end);
      const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* line_end = eol > p && eol[-1] == '\r' ? eol - 1 : eol;
      ++line_;
      if (!Line(p, line_end)) return false;
      p = eol + 1;
    }
    return true;
  }

  bool Finish() {
    if (line_ == 0) return Fail("the file is empty");
    if (!data_->csv && line_ < 4) return Fail("a dat file has four header lines");
    data_->resolution = data_->csv ? kPow10[static_cast<std::size_t>(7 - most_decimals_)]
                                   : kTenthsOfUsPerTick[static_cast<std::size_t>(data_->base_timer)];
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& message) {
    error_ = name_ + (line_ > 0 ? ":" + std::to_string(line_) : std::string()) + ": " + message;
    return false;
  }

  bool Line(const char* p, const char* end) {
    if (line_ == 1) {
      data_->csv = std::string_view(p, static_cast<std::size_t>(end - p)).starts_with("index,");
      if (data_->csv) {
        if (std::string_view(p, static_cast<std::size_t>(end - p)) != kCsvHeader) {
          return Fail("not a pelcor csv header (expected \"" + std::string(kCsvHeader) + "\")");
        }
        data_->header_lines = 1;
        return true;
      }
    }
    return DatLine(p, end);
  }

  bool DatLine(const char* p, const char* end) {
    const std::string_view line(p, static_cast<std::size_t>(end - p));
    if (line_ <= 4) {
      data_->header_lines = line_;
      static const std::string kBaseLabel = ToCp932("基準タイマー = ");
      static const std::string kDividerLabel = ToCp932("分周器 = ");
      static const std::string kEdgeLabel = ToCp932("入力エッジ = ");
      if (line_ == 2) {
        std::optional<int> base;
        if (line.starts_with(kBaseLabel)) base = ParseBaseTimer(line.substr(kBaseLabel.size()));
        if (!base) return Fail("not a dat header: line 2 names no base timer (\"基準タイマー = 100ns\")");
        data_->base_timer = *base;
      } else if (line_ == 3 && !line.starts_with(kDividerLabel)) {
        return Fail("not a dat header: line 3 names no divider (\"分周器 = 1/1\")");
      } else if (line_ == 4 && !line.starts_with(kEdgeLabel)) {
        return Fail("not a dat header: line 4 names no edge (\"入力エッジ = ...\")");
      }
      return true;
    }
    int64_t value = 0;
    if (!ParseDatInterval(p, end, &value)) {
      return Fail(
          "not an interval in any of the four forms (\"0時間0分0.1000000秒\", \"0.1000000 s\", "
          "\"100.0000 ms\", \"100000.0 μs\")");
    }
    if (line_ == 5) {
      data_->first = value;
    } else {
      AddInterval(value);
    }
    return true;
  }

  bool RowFail() { return Fail("not a row of " + std::string(kCsvHeader)); }

  // Rows of index,timer,ticks,interval_s,time_s,fifo_overflow up to `end` (just after an LF). One
  // pass over the bytes: this is where the time of a large file goes.
  bool CsvRows(const char* p, const char* const end) {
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
      const auto interval = static_cast<int64_t>(
          whole * kTenthsPerSecond +
          fraction * static_cast<uint64_t>(kPow10[static_cast<std::size_t>(7 - decimals)]));
      if (line_ == 2 && index == 1) {
        data_->first = interval;
      } else if (flag == '1') {
        ++data_->overflow_rows;
      } else {
        AddInterval(interval);
      }
    }
    return true;
  }

  void AddInterval(int64_t value) {
    data_->intervals.Add(value);
    if (keep_order_) data_->in_order.push_back(value);
  }

  const std::string& name_;
  LogData* data_;
  bool keep_order_;
  std::ptrdiff_t most_decimals_ = 0;  // csv: decimals of interval_s, which say the file's resolution
  uint64_t line_ = 0;
  std::string error_;
};

// Rounds numerator / denominator (both positive) to the nearest integer, an exact half to even.
Int128 RoundedQuotient(Int128 numerator, Int128 denominator) {
  Int128 q = numerator / denominator;
  const Int128 r = numerator % denominator;
  if (2 * r > denominator || (2 * r == denominator && q % 2 != 0)) ++q;
  return q;
}

std::string Seconds7(int64_t tenths) {
  return FixedText(tenths, 7) + " s";
}

}  // namespace

std::string FixedText(Int128 value, int decimals) {
  const bool negative = value < 0;
  if (negative) value = -value;
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  while (digits.size() < static_cast<std::size_t>(decimals) + 1) digits.push_back('0');
  std::reverse(digits.begin(), digits.end());
  if (decimals > 0) digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
  return negative ? "-" + digits : digits;
}

bool ParseLogText(std::string_view text, const std::string& name, LogData* data, std::string* error,
                  bool keep_order) {
  *data = LogData{};
  Parser parser(name, data, keep_order);
  std::string terminated;
  if (!text.empty() && !text.ends_with('\n')) {
    terminated = std::string(text) + "\n";
    text = terminated;
  }
  if (!parser.Feed(text) || !parser.Finish()) {
    *error = parser.error();
    return false;
  }
  return true;
}

bool ReadLogFile(const std::string& path, LogData* data, std::string* error, bool keep_order) {
  *data = LogData{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { (void)::close(fd); }  // read-only: nothing to lose
  } closer{fd};
  struct stat status {};
  if (keep_order && ::fstat(fd, &status) == 0 && status.st_size > 0) {
    data->in_order.reserve(static_cast<std::size_t>(status.st_size) / 16);  // no line is shorter
  }
  Parser parser(path, data, keep_order);
  std::unique_ptr<char[]> buffer(new char[kReadChunk + 1]);  // + 1: an LF after a last line without one
  std::size_t kept = 0;  // bytes of an unfinished line at the start of the buffer
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get() + kept, kReadChunk - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    std::size_t filled = kept + static_cast<std::size_t>(n);
    if (n == 0) {
      if (filled > 0) buffer[filled++] = '\n';
      if (filled > 0 && !parser.Feed(std::string_view(buffer.get(), filled))) break;
      if (!parser.Finish()) break;
      return true;
    }
    const std::string_view chunk(buffer.get(), filled);
    const std::size_t last_newline = chunk.rfind('\n');
    if (last_newline == std::string_view::npos) {
      if (filled == kReadChunk) {
        *error = path + ": a line longer than " + std::to_string(kReadChunk) + " bytes";
        return false;
      }
      kept = filled;
      continue;
    }
    if (!parser.Feed(chunk.substr(0, last_newline + 1))) break;
    kept = filled - (last_newline + 1);
    std::memmove(buffer.get(), buffer.get() + last_newline + 1, kept);
  }
  *error = parser.error();
  return false;
}

Statistics ComputeStatistics(IntervalSet& intervals) {
  Statistics stats;
  stats.count = intervals.count();
  if (stats.count == 0) return stats;
  stats.sum = intervals.sum();
  stats.minimum = intervals.minimum();
  stats.maximum = intervals.maximum();
  stats.std_deviation = intervals.StdDeviation();
  const uint64_t half = stats.count / 2;
  const int64_t upper = intervals.KthSmallest(half);
  stats.median_twice = stats.count % 2 == 1 ? 2 * upper : intervals.KthSmallest(half - 1) + upper;
  return stats;
}

std::vector<HistogramBin> Histogram(IntervalSet& intervals, int bins, int64_t resolution) {
  if (intervals.count() == 0 || bins < 1 || resolution < 1) return {};
  const int64_t minimum = intervals.minimum(), maximum = intervals.maximum();
  const int64_t steps = (maximum - minimum) / resolution + 1;
  const int64_t width = (steps + bins - 1) / bins * resolution;
  const int64_t used = (maximum - minimum) / width + 1;
  std::vector<HistogramBin> result(static_cast<std::size_t>(used));
  for (int64_t i = 0; i < used; ++i) {
    result[static_cast<std::size_t>(i)].low = minimum + i * width;
    result[static_cast<std::size_t>(i)].high = std::min(minimum + (i + 1) * width - resolution, maximum);
  }
  intervals.ForEachDistinct([&](int64_t value, uint64_t how_many) {
    result[static_cast<std::size_t>((value - minimum) / width)].count += how_many;
  });
  return result;
}

void PrintReport(const std::string& name, LogData& data, const Statistics& stats, int bins,
                 std::ostream& out) {
  out << name << " (" << (data.csv ? "csv" : "dat") << ")\n";
  if (data.first) {
    out << "  first line      " << Seconds7(*data.first)
        << "  measured from timer 0 at the run's start, so left out below\n";
  }
  if (data.overflow_rows > 0) {
    out << "  left out        " << data.overflow_rows
        << " intervals after a FIFO overflow (they may span lost captures)\n";
  }
  out << "  count           " << stats.count << "\n";
  if (stats.count == 0) return;
  const auto n = static_cast<Int128>(stats.count);
  out << "  mean            " << FixedText(RoundedQuotient(stats.sum * 1000, n), 10) << " s\n";
  if (stats.count > 1) {
    out << "  std deviation   "
        << FixedText(static_cast<Int128>(std::llround(stats.std_deviation * 1000.0L)), 10) << " s (sample)\n";
  }
  out << "  minimum         " << Seconds7(stats.minimum) << "\n";
  out << "  maximum         " << Seconds7(stats.maximum) << "\n";
  out << "  median          "
      << (stats.median_twice % 2 == 0 ? FixedText(stats.median_twice / 2, 7)
                                      : FixedText(stats.median_twice * 5, 8))
      << " s\n";
  if (stats.sum > 0) {
    out << "  mean frequency  " << FixedText(RoundedQuotient(n * kTenthsPerSecond * 1'000'000, stats.sum), 6)
        << " Hz\n";
  }
  const std::vector<HistogramBin> histogram = Histogram(data.intervals, bins, data.resolution);
  uint64_t tallest = 1;
  for (const HistogramBin& bin : histogram) tallest = std::max(tallest, bin.count);
  out << "  histogram (" << histogram.size() << (histogram.size() == 1 ? " bin" : " bins") << ", seconds)\n";
  for (const HistogramBin& bin : histogram) {
    const auto bar = static_cast<std::size_t>((bin.count * kBarWidth + tallest - 1) / tallest);
    out << "    " << FixedText(bin.low, 7) << " .. " << FixedText(bin.high, 7) << "  "
        << std::string(bar, '#') << std::string(static_cast<std::size_t>(kBarWidth) - bar, ' ') << " "
        << bin.count << "\n";
  }
}

bool WriteCsv(const LogData& data, const std::string& path, std::string* error) {
  if (data.csv || data.base_timer < 0) {
    *error = "cannot convert to csv: not a dat file";
    return false;
  }
  std::unique_ptr<OutputFile> file = OutputFile::CreateNew(path, error);
  if (file == nullptr) return false;
  file->AppendLine(kCsvHeader);
  const int64_t tick = kTenthsOfUsPerTick[static_cast<std::size_t>(data.base_timer)];
  CsvRow row;
  std::string line;
  auto add = [&](int64_t value) {
    if (value % tick != 0) {
      *error = "cannot convert to csv: interval " + Seconds7(value) + " is not a whole number of " +
               std::string(kBaseTimerTexts[static_cast<std::size_t>(data.base_timer)]) + " ticks";
      return false;
    }
    const auto ticks = static_cast<uint64_t>(value / tick);
    ++row.index;
    row.ticks = static_cast<uint32_t>(ticks);
    row.timer = static_cast<uint32_t>(row.timer + ticks);
    if (row.index > 1) row.elapsed_ticks += ticks;
    line.clear();
    AppendCsvRow(row, data.base_timer, line);
    file->AppendLine(line);
    return true;
  };
  bool ok = !data.first || add(*data.first);
  for (std::size_t i = 0; ok && i < data.in_order.size(); ++i) ok = add(data.in_order[i]);
  std::string close_error;
  if (!file->Close(&close_error) && ok) {
    *error = close_error;
    ok = false;
  }
  if (!ok) (void)::unlink(path.c_str());  // half a conversion is no use to anyone; the error says why
  return ok;
}

}  // namespace pelcor::cli
