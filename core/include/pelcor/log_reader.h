// Reading dat and csv log files back: every interval as a whole number of tenths of a microsecond,
// the resolution of both formats, so that sums, extremes and the median are exact. And a dat file
// written out again as csv while it is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pelcor/interval_set.h"
#include "pelcor/log_format.h"

namespace pelcor {

enum class ReadStatus { kDone, kFailed, kInterrupted };

struct ReadOptions {
  // A dat file's lines are also written as csv into this new file while it is read (the timer
  // column counts on from timer value 0 at the first line; fifo_overflow is 0, since a dat file does
  // not record overflows). An existing file is never touched; the new one is removed again when
  // the read fails or is interrupted. Empty: no conversion; ignored for a csv file.
  std::string csv_path;
  // Looked at between blocks of the file: once set, the read ends with kInterrupted.
  const std::atomic<bool>* interrupted = nullptr;
};

// Reads and checks a whole file (UTF-8 path) with the format that recognises its first line, in one pass, in
// memory bounded whatever its size: the intervals are counted, never kept. Only a regular file is read, since
// the figures may need further passes over it. On failure *error is one line naming the file and, for a bad
// line, its number ("run.csv:17: ..."). An interval longer than a unit's 32-bit timer counts is such a
// failure: nothing wraps.
ReadStatus ReadLogFile(const std::string& path, LogData* data, std::string* error,
                       const ReadOptions& options = {});

// A further pass over the intervals that `data` counted, read again from `path` (all three must
// outlive the pass). A failed pass sets *error; one cut short by options.interrupted sets
// *interrupted.
IntervalPass PassOver(const std::string& path, const LogData& data, const ReadOptions& options,
                      std::string* error, bool* interrupted);

// One pass over the steps between the file's captures, for their times: every interval after a
// run's first line in file order, the rows after a FIFO overflow included and marked (each may span
// lost captures). Fails and is cut short as PassOver.
using CapturePass =
    std::function<bool(const std::function<void(int64_t tenths_of_us, bool after_overflow)>& each)>;
CapturePass CapturesOver(const std::string& path, const LogData& data, const ReadOptions& options,
                         std::string* error, bool* interrupted);

}  // namespace pelcor
