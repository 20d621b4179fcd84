// The log file formats as a table, one entry per format: its name, file extension, header, data
// line and reader. `pelcor log --format` chooses an entry by name, the writers write through it, and
// reading a file back takes the entry that recognises its first line. Each format defines its own
// entry in its own source (dat_format.cpp, csv_format.cpp); adding a format is adding such a source
// and a pointer to its entry in the table (log_format.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelcor/interval_format.h"
#include "pelcor/interval_set.h"

namespace pelcor {

struct LogFormat;

// What reading one file found: its format, its run's first line, its intervals and counts.
struct LogData {
  const LogFormat* format = nullptr;  // the table's entry that reads the file (below)
  // The first line of a run, measured from timer value 0 rather than from an earlier capture:
  // reported apart and left out of `intervals`. A csv file begins a run when its first row has
  // index 1; a dat file does unless it continues an earlier file of the same run (`continues`).
  std::optional<int64_t> first;
  // A dat file that --split started after `continues` (the file numbered one lower, with the same
  // four header lines): its first line is an ordinary interval. Empty when the file begins a run.
  std::string continues;
  IntervalSet intervals;       // tenths of a microsecond
  uint64_t overflow_rows = 0;  // csv rows marked fifo_overflow, left out of `intervals`
  int base_timer = -1;         // dat: from the header; csv: not needed
  int64_t resolution = 1;      // the file's step in tenths of a microsecond: one timer tick
  uint64_t header_lines = 0;
};

// What a run's files say about it beyond their lines.
struct RunSettings {
  std::tm start_time{};  // the run's start in local time
  int base_timer = 0;    // 0 (100 ns) .. 4 (1 ms)
  int divider = 0;       // 0 (1/1) .. 5 (1/100000)
  int edge = 0;          // 0 rising, 1 falling
  int display_mode = kModeHms;
};

// One capture as its line shows it.
struct CaptureLine {
  uint64_t index = 0;          // 1 for the run's first capture, counting on across split files
  uint32_t capture = 0;        // the captured timer value
  uint32_t previous = 0;       // the capture before it; 0 for the run's first
  uint64_t elapsed_ticks = 0;  // since the run's first capture
  bool fifo_overflow = false;  // the unit's FIFO was full before it: captures may have been lost
};

class LogWriter;

// Writes one channel's data lines into its file's buffer, its captures in order, with the bytes of
// its format's `line`. A format's own writer may carry text from one line to the next (counters that
// grow a little each row), so one writer serves one channel's run and no other; it holds no file and
// may go on into the run's next file.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void Append(const CaptureLine& capture, LogWriter& out) = 0;
};

// Where a reader hands the intervals of a file, in tenths of a microsecond.
class IntervalSink {
 public:
  virtual ~IntervalSink() = default;
  // Each data line of a format that names its base timer (dat), in file order, a run's first line
  // included: what a conversion to csv writes. False, with *error set, ends the read.
  virtual bool Line(int64_t tenths_of_us, int base_timer, std::string* error) = 0;
  // One interval of the figures: neither a run's first line nor a row after a FIFO overflow.
  virtual void Interval(int64_t tenths_of_us) = 0;
  // The interval of a row after a FIFO overflow, in its place among the others: left out of the
  // figures, since it may span lost captures, but still the step to its capture's time.
  virtual void OverflowInterval(int64_t /*tenths_of_us*/) {}
};

// Reads one file's lines into a LogData (header, first line, counts) and hands its intervals to a
// sink. Lines come whole, each ended by LF (a CR before it belongs to the line end). No interval
// longer than a unit's 32-bit timer counts passes.
class LogLineReader {
 public:
  // `name` stands for the file in messages.
  LogLineReader(std::string name, LogData* data, IntervalSink* sink)
      : name_(std::move(name)), data_(data), sink_(sink) {}
  virtual ~LogLineReader() = default;
  LogLineReader(const LogLineReader&) = delete;
  LogLineReader& operator=(const LogLineReader&) = delete;

  // Takes `text`, whole lines only. False at a bad line, with error() naming the file and line.
  virtual bool Feed(std::string_view text) = 0;
  // After the last line: checks the file as a whole and sets the data's resolution.
  virtual bool Finish() = 0;

  const std::string& error() const { return error_; }

 protected:
  // Sets error() to "name:line: message" (no line number before the first line) and returns false.
  bool Fail(const std::string& message);
  // The line at p (which an LF ends before `end`) without its line end; p moves past the LF.
  static std::string_view NextLine(const char*& p, const char* end);
  std::string name_;
  LogData* data_;
  IntervalSink* sink_;
  uint64_t line_ = 0;  // lines taken so far
  std::string error_;
};

// One entry of the table, defined by its format's own source with designated initializers.
struct LogFormat {
  std::string_view name;         // as `pelcor log --format` takes it
  std::string_view extension;    // of its file names, with the dot
  std::string_view description;  // a few words for help texts
  // The header lines, encoded as the file holds them, without line ends.
  std::vector<std::string> (*header)(const RunSettings& settings) = nullptr;
  // Appends one data line, encoded, without its line end.
  void (*line)(const CaptureLine& capture, const RunSettings& settings, std::string& out) = nullptr;
  // A writer of these lines for one channel's run, faster than `line` a line at a time; null where
  // `line` serves (MakeLineWriter).
  std::unique_ptr<LineWriter> (*line_writer)(const RunSettings& settings) = nullptr;
  // Whether a file whose first line (bytes, without the line end) is `first_line` is of this
  // format. Null for a format that takes every file no other format claims.
  bool (*claims)(std::string_view first_line) = nullptr;
  // A reader for one file of this format.
  std::unique_ptr<LogLineReader> (*reader)(const std::string& name, LogData* data,
                                           IntervalSink* sink) = nullptr;
};

// The entries of the table, each defined in its format's source.
extern const LogFormat kDatLogFormat;  // dat_format.cpp
extern const LogFormat kCsvLogFormat;  // csv_format.cpp

// The table: pointers to the entries, seen as a range of the entries themselves.
class LogFormatTable {
 public:
  class Iterator {
   public:
    using value_type = LogFormat;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(const LogFormat* const* entry) : entry_(entry) {}
    const LogFormat& operator*() const { return **entry_; }
    const LogFormat* operator->() const { return *entry_; }
    Iterator& operator++() {
      ++entry_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++entry_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const LogFormat* const* entry_ = nullptr;
  };

  explicit constexpr LogFormatTable(std::span<const LogFormat* const> entries) : entries_(entries) {}
  Iterator begin() const { return Iterator(entries_.data()); }
  Iterator end() const { return Iterator(entries_.data() + entries_.size()); }
  std::size_t size() const { return entries_.size(); }
  const LogFormat& operator[](std::size_t i) const { return *entries_[i]; }
  const LogFormat& front() const { return *entries_.front(); }

 private:
  std::span<const LogFormat* const> entries_;
};

// The format's own line writer, or one that writes its `line`.
std::unique_ptr<LineWriter> MakeLineWriter(const LogFormat& format, const RunSettings& settings);

// Every format, the default (dat) first.
LogFormatTable LogFormats();
// The format of that name, or null.
const LogFormat* FindLogFormat(std::string_view name);
// The format of a file with this first line: the first entry that claims it, else the one that
// takes every other file.
const LogFormat& FormatOfFirstLine(std::string_view first_line);

}  // namespace pelcor
