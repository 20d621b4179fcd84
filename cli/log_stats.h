// `pelcor stats`: reading dat and csv log files back, exact statistics of their intervals, a text
// histogram, and dat files written out as csv.
//
// Every interval is held as a whole number of tenths of a microsecond, the resolution of both
// formats, so that sums, extremes and the median are exact.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "interval_set.h"

namespace pelcor::cli {

struct LogData {
  bool csv = false;
  // The first line of a run, measured from timer value 0 rather than from an earlier capture:
  // reported apart and left out of `intervals`. A dat file always begins a run; a csv file does
  // when its first row has index 1.
  std::optional<int64_t> first;
  IntervalSet intervals;          // tenths of a microsecond
  std::vector<int64_t> in_order;  // the same in file order, when asked to keep it
  uint64_t overflow_rows = 0;     // csv rows marked fifo_overflow, left out of `intervals`
  int base_timer = -1;            // dat: from the header; csv: not needed
  int64_t resolution = 1;         // the file's step in tenths of a microsecond: one timer tick
  uint64_t header_lines = 0;
};

// Reads and checks a whole file; on failure *error is one line naming the file and, for a bad
// line, its number ("run.csv:17: ...").
// With `keep_order`, `in_order` lists the intervals as the file has them.
bool ReadLogFile(const std::string& path, LogData* data, std::string* error, bool keep_order = false);
// The same over text in memory (`name` stands for the file in messages).
bool ParseLogText(std::string_view text, const std::string& name, LogData* data, std::string* error,
                  bool keep_order = false);

struct Statistics {
  uint64_t count = 0;
  Int128 sum = 0;  // tenths of a microsecond
  int64_t minimum = 0, maximum = 0;
  int64_t median_twice = 0;       // twice the median, which may lie half-way between two values
  long double std_deviation = 0;  // sample standard deviation (n - 1), tenths of a microsecond
};
Statistics ComputeStatistics(IntervalSet& intervals);

// The report of one file: the first line, the figures and a histogram of `bins` bins.
void PrintReport(const std::string& name, LogData& data, const Statistics& stats, int bins,
                 std::ostream& out);

// Histogram bins of equal width, a whole number of `resolution` steps, from the minimum on; the last
// one ends at the maximum. Bounds are included and in tenths of a microsecond.
struct HistogramBin {
  int64_t low = 0, high = 0;  // both included
  uint64_t count = 0;
};
std::vector<HistogramBin> Histogram(IntervalSet& intervals, int bins, int64_t resolution);

// Writes a dat file's lines (read with keep_order) as csv (the timer column counts on from timer value 0 at
// the first line; fifo_overflow is 0, since a dat file does not record overflows) into a new file `path`; an
// existing file is not touched.
bool WriteCsv(const LogData& data, const std::string& path, std::string* error);

// `value` / 10^decimals as a decimal with exactly `decimals` decimals: FixedText(1234, 3) is "1.234".
std::string FixedText(Int128 value, int decimals);

}  // namespace pelcor::cli
