#include "pelcor/log_reader.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "native_file.h"
#include "pelcor/cp932.h"
#include "pelcor/csv_format.h"
#include "pelcor/dat_format.h"
#include "pelcor/interval_statistics.h"
#include "pelcor/output_file.h"
#include "pelcor/timer_settings.h"

namespace pelcor {

namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 20;
constexpr int64_t kTenthsPerSecond = 10'000'000;
constexpr std::array<int64_t, 8> kPow10{1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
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
    if (!data_->csv && line_ < kDatHeaderLines) return Fail("a dat file has four header lines");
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
    if (line_ == kDatHeaderLines + 1) {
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

std::string Seconds7(int64_t tenths) {
  return FixedText(tenths, 7) + " s";
}

}  // namespace

bool ReadLogFile(const std::string& path, LogData* data, std::string* error, bool keep_order) {
  *data = LogData{};
  const int fd = native::OpenForReading(path);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { (void)native::CloseFd(fd); }  // read-only: nothing to lose
  } closer{fd};
  if (const long long size = keep_order ? native::FileSize(fd) : 0; size > 0) {
    data->in_order.reserve(static_cast<std::size_t>(size) / 16);  // no line is shorter
  }
  Parser parser(path, data, keep_order);
  std::unique_ptr<char[]> buffer(new char[kReadChunk + 1]);  // + 1: an LF after a last line without one
  std::size_t kept = 0;  // bytes of an unfinished line at the start of the buffer
  for (;;) {
    const long long n = native::ReadSome(fd, buffer.get() + kept, kReadChunk - kept);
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
  if (!ok) LogWriter::Remove(path);  // half a conversion is no use to anyone; the error says why
  return ok;
}

}  // namespace pelcor
