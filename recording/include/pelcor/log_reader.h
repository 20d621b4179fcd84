// Reading dat and csv log files back: every interval as a whole number of tenths of a microsecond,
// the resolution of both formats, so that sums, extremes and the median are exact. And a dat file
// written out again as csv.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelcor/interval_set.h"

namespace pelcor {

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

// Reads and checks a whole file (UTF-8 path); on failure *error is one line naming the file and,
// for a bad line, its number ("run.csv:17: ..."). With `keep_order`, `in_order` lists the intervals
// as the file has them.
bool ReadLogFile(const std::string& path, LogData* data, std::string* error, bool keep_order = false);

// Writes a dat file's lines (read with keep_order) as csv (the timer column counts on from timer
// value 0 at the first line; fifo_overflow is 0, since a dat file does not record overflows) into a
// new file `path`; an existing file is not touched.
bool WriteCsv(const LogData& data, const std::string& path, std::string* error);

}  // namespace pelcor
