// The log file formats as a table, one entry per format: its name, file extension, header, data
// line and reader. `pelcor log --format` chooses an entry by name, the writers write through it, and
// reading a file back takes the entry that recognises its first line. Adding a format is adding an
// entry (log_format.cpp) with its functions.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelcor/interval_format.h"

namespace pelcor {

struct LogData;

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

struct LogFormat {
  std::string_view name;         // as `pelcor log --format` takes it
  std::string_view extension;    // of its file names, with the dot
  std::string_view description;  // a few words for help texts
  // The header lines, encoded as the file holds them, without line ends.
  std::vector<std::string> (*header)(const RunSettings& settings);
  // Appends one data line, encoded, without its line end.
  void (*line)(const CaptureLine& capture, const RunSettings& settings, std::string& out);
  // A writer of these lines for one channel's run, faster than `line` a line at a time; null where
  // `line` serves (MakeLineWriter).
  std::unique_ptr<LineWriter> (*line_writer)(const RunSettings& settings);
  // Whether a file whose first line (bytes, without the line end) is `first_line` is of this
  // format. Null for a format that takes every file no other format claims.
  bool (*claims)(std::string_view first_line);
  // A reader for one file of this format.
  std::unique_ptr<LogLineReader> (*reader)(const std::string& name, LogData* data, IntervalSink* sink);
};

// The format's own line writer, or one that writes its `line`.
std::unique_ptr<LineWriter> MakeLineWriter(const LogFormat& format, const RunSettings& settings);

// Every format, the default (dat) first.
std::span<const LogFormat> LogFormats();
// The format of that name, or null.
const LogFormat* FindLogFormat(std::string_view name);
// The format of a file with this first line: the first entry that claims it, else the one that
// takes every other file.
const LogFormat& FormatOfFirstLine(std::string_view first_line);

}  // namespace pelcor
