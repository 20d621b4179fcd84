#include "pelcor/log_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "native_file.h"
#include "pelcor/cp932.h"
#include "pelcor/csv_format.h"
#include "pelcor/dat_format.h"
#include "pelcor/interval_statistics.h"
#include "pelcor/log_writer.h"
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

std::string Seconds7(int64_t tenths) {
  return FixedText(tenths, 7) + " s";
}

// The longest interval a unit measures: its timer counts 32 bits of base ticks.
constexpr int64_t LongestInterval(int64_t tenths_per_tick) {
  return int64_t{0xFFFFFFFF} * tenths_per_tick;
}
// A csv file does not say its base timer: the longest at the coarsest one.
constexpr int64_t kLongestCsvInterval = LongestInterval(kTenthsOfUsPerTick.back());

// Writes a dat file's lines as csv while the file is read.
class CsvConverter {
 public:
  explicit CsvConverter(const std::string& path) : path_(path) {}
  ~CsvConverter() { Abandon(); }
  CsvConverter(const CsvConverter&) = delete;
  CsvConverter& operator=(const CsvConverter&) = delete;

  // One data line, in file order. False with *error set when it cannot be written.
  bool Line(int64_t value, int base_timer, std::string* error) {
    if (!Open(error)) return false;
    const int64_t tick = kTenthsOfUsPerTick[static_cast<std::size_t>(base_timer)];
    if (value % tick != 0) {
      *error = "cannot convert to csv: interval " + Seconds7(value) + " is not a whole number of " +
               std::string(kBaseTimerTexts[static_cast<std::size_t>(base_timer)]) + " ticks";
      return false;
    }
    // The reader lets no interval past that the 32-bit timer does not count.
    const auto ticks = static_cast<uint32_t>(value / tick);
    ++row_.index;
    row_.ticks = ticks;
    row_.timer = static_cast<uint32_t>(row_.timer + ticks);  // wraps as the unit's timer does
    if (row_.index > 1) row_.elapsed_ticks += ticks;
    line_.clear();
    AppendCsvRow(row_, base_timer, line_);
    file_->AppendLine(line_);
    return true;
  }
  // Hands the rows so far to the operating system: memory stays bounded.
  bool Flush(std::string* error) { return file_ == nullptr || file_->Flush(error); }
  // The file is complete: created now if no line came, then closed.
  bool Finish(std::string* error) {
    if (!Open(error) || !file_->Close(error)) return false;
    file_.reset();
    return true;
  }
  // Half a conversion is no use to anyone: an unfinished file goes (the caller says why).
  void Abandon() {
    if (file_ != nullptr) file_->Discard();
    file_.reset();
  }

 private:
  bool Open(std::string* error) {
    if (file_ != nullptr) return true;
    file_ = OutputFile::CreateNew(path_, error);
    if (file_ == nullptr) return false;
    file_->AppendLine(kCsvHeader);
    return true;
  }

  const std::string& path_;
  std::unique_ptr<OutputFile> file_;
  CsvRow row_;
  std::string line_;
};

// Reads the lines of one file. The first pass fills *data (and writes the conversion, if any); a
// further pass hands the counted intervals to `again` instead, *data then being a scratch copy.
class Parser {
 public:
  Parser(const std::string& name, LogData* data, CsvConverter* csv, const std::function<void(int64_t)>* again)
      : name_(name), data_(data), csv_(csv), again_(again) {}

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
    const int64_t longest = LongestInterval(kTenthsOfUsPerTick[static_cast<std::size_t>(data_->base_timer)]);
    if (value > longest) {
      return Fail("an interval longer than the unit's timer counts at " +
                  std::string(kBaseTimerTexts[static_cast<std::size_t>(data_->base_timer)]) + " (more than " +
                  Seconds7(longest) + ")");
    }
    if (csv_ != nullptr && !csv_->Line(value, data_->base_timer, &error_)) return false;
    if (line_ == kDatHeaderLines + 1 && data_->continues.empty()) {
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
      // At most 11 whole digits: this fits 64 bits, and the bound keeps every figure exact.
      const uint64_t tenths =
          whole * kTenthsPerSecond +
          fraction * static_cast<uint64_t>(kPow10[static_cast<std::size_t>(7 - decimals)]);
      if (tenths > static_cast<uint64_t>(kLongestCsvInterval)) {
        return Fail("an interval longer than a unit measures (more than " + Seconds7(kLongestCsvInterval) +
                    ")");
      }
      const auto interval = static_cast<int64_t>(tenths);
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
    if (again_ != nullptr) {
      (*again_)(value);
    } else {
      data_->intervals.Add(value);
    }
  }

  const std::string& name_;
  LogData* data_;
  CsvConverter* csv_;
  const std::function<void(int64_t)>* again_;
  std::ptrdiff_t most_decimals_ = 0;  // csv: decimals of interval_s, which say the file's resolution
  uint64_t line_ = 0;
  std::string error_;
};

}  // namespace

namespace {

// One pass over a file: the first (data->intervals filled, the conversion written) or a further
// one (`again` called). Blocks of kReadChunk bytes; `interrupted` is looked at between them.
ReadStatus ReadPass(const std::string& path, LogData* data, CsvConverter* csv,
                    const std::function<void(int64_t)>* again, const std::atomic<bool>* interrupted,
                    std::string* error) {
  const int fd = native::OpenForReading(path);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return ReadStatus::kFailed;
  }
  struct Closer {
    int fd;
    ~Closer() { (void)native::CloseFd(fd); }  // read-only: nothing to lose
  } closer{fd};
  if (!native::IsRegularFile(fd)) {
    *error = "cannot read " + path + ": not a regular file (the figures may need a second pass over it)";
    return ReadStatus::kFailed;
  }
  Parser parser(path, data, csv, again);
  std::unique_ptr<char[]> buffer(new char[kReadChunk + 1]);  // + 1: an LF after a last line without one
  std::size_t kept = 0;  // bytes of an unfinished line at the start of the buffer
  for (;;) {
    if (interrupted != nullptr && interrupted->load(std::memory_order_relaxed))
      return ReadStatus::kInterrupted;
    const long long n = native::ReadSome(fd, buffer.get() + kept, kReadChunk - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return ReadStatus::kFailed;
    }
    std::size_t filled = kept + static_cast<std::size_t>(n);
    if (n == 0) {
      if (filled > 0) buffer[filled++] = '\n';
      if (filled > 0 && !parser.Feed(std::string_view(buffer.get(), filled))) break;
      if (!parser.Finish()) break;
      return ReadStatus::kDone;
    }
    const std::string_view chunk(buffer.get(), filled);
    const std::size_t last_newline = chunk.rfind('\n');
    if (last_newline == std::string_view::npos) {
      if (filled == kReadChunk) {
        *error = path + ": a line longer than " + std::to_string(kReadChunk) + " bytes";
        return ReadStatus::kFailed;
      }
      kept = filled;
      continue;
    }
    if (!parser.Feed(chunk.substr(0, last_newline + 1))) break;
    if (csv != nullptr && !csv->Flush(error)) return ReadStatus::kFailed;
    kept = filled - (last_newline + 1);
    std::memmove(buffer.get(), buffer.get() + last_newline + 1, kept);
  }
  *error = parser.error();
  return ReadStatus::kFailed;
}

// The four header lines of a dat file as bytes, or less when it has fewer.
std::string HeaderBytes(const std::string& path) {
  std::string bytes;
  const int fd = native::OpenForReading(path);
  if (fd < 0) return bytes;
  if (native::IsRegularFile(fd)) {
    char block[512];
    int lines = 0;
    for (long long n; lines < kDatHeaderLines && (n = native::ReadSome(fd, block, sizeof block)) > 0;) {
      for (long long i = 0; i < n && lines < kDatHeaderLines; ++i) {
        bytes.push_back(block[i]);
        if (block[i] == '\n') ++lines;
      }
    }
    if (lines < kDatHeaderLines) bytes.clear();
  }
  (void)native::CloseFd(fd);  // read-only
  return bytes;
}

// The file numbered one lower than `path` ("run_CH1_002.dat" -> "run_CH1_001.dat") when it holds
// the same four header lines: --split starts each further file of a run with the run's header, so
// `path` then continues that run and its first line is an ordinary interval. Empty otherwise: the
// first file of a run follows, if any, a file of an earlier run, whose header differs.
std::string EarlierFileOfTheRun(const std::string& path) {
  const std::size_t underscore = path.rfind('_');
  if (underscore == std::string::npos || !path.ends_with(kDatExtension)) return {};
  const std::string digits = path.substr(underscore + 1, path.size() - underscore - 1 - kDatExtension.size());
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), IsDigit)) return {};
  const int seq = std::stoi(digits);
  if (seq < 2 || seq > kLastRunNumber || SequenceText(seq) != digits) return {};
  const std::string earlier = RunFileName(path.substr(0, underscore), seq - 1, kDatExtension);
  const std::string own = HeaderBytes(path);
  return !own.empty() && HeaderBytes(earlier) == own ? earlier : std::string();
}

}  // namespace

ReadStatus ReadLogFile(const std::string& path, LogData* data, std::string* error,
                       const ReadOptions& options) {
  *data = LogData{};
  data->continues = EarlierFileOfTheRun(path);
  std::optional<CsvConverter> csv;
  if (!options.csv_path.empty()) csv.emplace(options.csv_path);
  const ReadStatus status = ReadPass(path, data, csv ? &*csv : nullptr, nullptr, options.interrupted, error);
  if (status != ReadStatus::kDone || !csv || data->csv) return status;  // a csv file converts to nothing
  return csv->Finish(error) ? ReadStatus::kDone : ReadStatus::kFailed;
}

IntervalPass PassOver(const std::string& path, const LogData& data, const ReadOptions& options,
                      std::string* error, bool* interrupted) {
  return [&path, &data, &options, error, interrupted](const std::function<void(int64_t)>& each) {
    LogData scratch;
    scratch.continues = data.continues;
    const ReadStatus status = ReadPass(path, &scratch, nullptr, &each, options.interrupted, error);
    if (status == ReadStatus::kInterrupted) *interrupted = true;
    return status == ReadStatus::kDone;
  };
}

}  // namespace pelcor
