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
#include "pelcor/csv_format.h"
#include "pelcor/dat_format.h"
#include "pelcor/interval_statistics.h"
#include "pelcor/log_format.h"
#include "pelcor/log_writer.h"
#include "pelcor/output_file.h"
#include "pelcor/timer_settings.h"

namespace pelcor {

namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 20;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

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
      *error = "cannot convert to csv: interval " + SecondsText(value) + " is not a whole number of " +
               std::string(kBaseTimerTexts[static_cast<std::size_t>(base_timer)]) + " ticks";
      return false;
    }
    // The reader lets no interval past that the 32-bit timer does not count.
    const auto ticks = static_cast<uint32_t>(value / tick);
    settings_.base_timer = base_timer;
    ++capture_.index;
    capture_.previous = capture_.capture;
    capture_.capture = static_cast<uint32_t>(capture_.capture + ticks);  // wraps as the unit's timer does
    if (capture_.index > 1) capture_.elapsed_ticks += ticks;
    line_.clear();
    csv_.line(capture_, settings_, line_);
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
    for (const std::string& line : csv_.header(settings_)) file_->AppendLine(line);
    return true;
  }

  const std::string& path_;
  const LogFormat& csv_ = *FindLogFormat(kCsvFormatName);
  std::unique_ptr<OutputFile> file_;
  RunSettings settings_;
  CaptureLine capture_;
  std::string line_;
};

// The first pass: the figures counted, the conversion (if any) written.
class FirstPass final : public IntervalSink {
 public:
  FirstPass(LogData* data, CsvConverter* csv) : data_(data), csv_(csv) {}
  bool Line(int64_t value, int base_timer, std::string* error) override {
    return csv_ == nullptr || csv_->Line(value, base_timer, error);
  }
  void Interval(int64_t value) override { data_->intervals.Add(value); }

 private:
  LogData* data_;
  CsvConverter* csv_;
};

// A further pass: the counted intervals handed on once more.
class AgainPass final : public IntervalSink {
 public:
  explicit AgainPass(const std::function<void(int64_t)>& again) : again_(again) {}
  bool Line(int64_t /*value*/, int /*base_timer*/, std::string* /*error*/) override { return true; }
  void Interval(int64_t value) override { again_(value); }

 private:
  const std::function<void(int64_t)>& again_;
};

// A further pass for the capture times: every interval, those after an overflow marked.
class CapturesPass final : public IntervalSink {
 public:
  explicit CapturesPass(const std::function<void(int64_t, bool)>& each) : each_(each) {}
  bool Line(int64_t /*value*/, int /*base_timer*/, std::string* /*error*/) override { return true; }
  void Interval(int64_t value) override { each_(value, false); }
  void OverflowInterval(int64_t value) override { each_(value, true); }

 private:
  const std::function<void(int64_t, bool)>& each_;
};

}  // namespace

namespace {

// One pass over a file into `sink`: the first (a FirstPass: data->intervals filled, the conversion
// written) or a further one. Blocks of kReadChunk bytes; `interrupted` is looked at between them.
ReadStatus ReadPass(const std::string& path, LogData* data, IntervalSink* sink, CsvConverter* csv,
                    const std::atomic<bool>* interrupted, std::string* error) {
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
  std::unique_ptr<LogLineReader> reader;  // made when the first line is in: its format's
  const auto feed = [&](std::string_view lines) {
    if (reader == nullptr) {
      std::string_view first_line = lines.substr(0, lines.find('\n'));
      if (first_line.ends_with('\r')) first_line.remove_suffix(1);
      data->format = &FormatOfFirstLine(first_line);
      reader = data->format->reader(path, data, sink);
    }
    return reader->Feed(lines);
  };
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
      if (filled > 0 && !feed(std::string_view(buffer.get(), filled))) break;
      if (reader == nullptr) {
        *error = path + ": the file is empty";
        return ReadStatus::kFailed;
      }
      if (!reader->Finish()) break;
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
    if (!feed(chunk.substr(0, last_newline + 1))) break;
    if (csv != nullptr && !csv->Flush(error)) return ReadStatus::kFailed;
    kept = filled - (last_newline + 1);
    std::memmove(buffer.get(), buffer.get() + last_newline + 1, kept);
  }
  *error = reader->error();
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
  FirstPass first(data, csv ? &*csv : nullptr);
  const ReadStatus status = ReadPass(path, data, &first, csv ? &*csv : nullptr, options.interrupted, error);
  // A csv file converts to nothing.
  if (status != ReadStatus::kDone || !csv || data->format == FindLogFormat(kCsvFormatName)) return status;
  return csv->Finish(error) ? ReadStatus::kDone : ReadStatus::kFailed;
}

namespace {

bool ReadFurther(const std::string& path, const LogData& data, IntervalSink* sink, const ReadOptions& options,
                 std::string* error, bool* interrupted) {
  LogData scratch;
  scratch.continues = data.continues;
  const ReadStatus status = ReadPass(path, &scratch, sink, nullptr, options.interrupted, error);
  if (status == ReadStatus::kInterrupted) *interrupted = true;
  return status == ReadStatus::kDone;
}

}  // namespace

IntervalPass PassOver(const std::string& path, const LogData& data, const ReadOptions& options,
                      std::string* error, bool* interrupted) {
  return [&path, &data, &options, error, interrupted](const std::function<void(int64_t)>& each) {
    AgainPass again(each);
    return ReadFurther(path, data, &again, options, error, interrupted);
  };
}

CapturePass CapturesOver(const std::string& path, const LogData& data, const ReadOptions& options,
                         std::string* error, bool* interrupted) {
  return [&path, &data, &options, error, interrupted](const std::function<void(int64_t, bool)>& each) {
    CapturesPass captures(each);
    return ReadFurther(path, data, &captures, options, error, interrupted);
  };
}

}  // namespace pelcor
