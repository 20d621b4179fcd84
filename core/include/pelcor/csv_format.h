// The csv log file: UTF-8, a header row, then one row per capture, every line ended by CR LF:
//   index          1 for the run's first capture, counting on across split files
//   timer          the captured 32-bit timer value
//   ticks          timer ticks since the previous capture (modulo 2^32); the first row counts
//                  from timer value 0
//   interval_s     ticks times the tick length, in seconds, exact (7 decimals at 100 ns, 3 at 1 ms)
//   time_s         time since the run's first capture, exact like interval_s
//   fifo_overflow  1 when the unit's FIFO was full before this capture, so captures may have been
//                  lost and the interval may span several input edges; 0 otherwise
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelcor/log_format.h"

namespace pelcor {

inline constexpr std::string_view kCsvFormatName = "csv";
inline constexpr std::string_view kCsvExtension = ".csv";
inline constexpr std::string_view kCsvHeader = "index,timer,ticks,interval_s,time_s,fifo_overflow";

// Appends `ticks` tick lengths of base timer `base_timer` as seconds with a fixed count of decimals
// (kSecondDecimals).
void AppendSeconds(uint64_t ticks, int base_timer, std::string& out);

struct CsvRow {
  uint64_t index = 0;
  uint32_t timer = 0;
  uint32_t ticks = 0;
  uint64_t elapsed_ticks = 0;  // since the run's first capture
  bool fifo_overflow = false;
};
void AppendCsvRow(const CsvRow& row, int base_timer, std::string& out);

// The csv entry of the format table (log_format.h), kCsvLogFormat: the header row, a row per
// capture (written straight into the file's buffer by its line writer), files whose first line
// begins "index,", and the reader (rows after a FIFO overflow counted apart; the row of index 1 kept
// apart, being measured from timer value 0).

}  // namespace pelcor
