// `pelcor log`: one or more channels of one or more units, every capture read and written, until a
// duration, a count of captures, or an interrupt.
//
// The acquisition engine reads the units (a thread per unit); the command's thread takes the
// captures and writes the lines. A stop, whatever its cause, sends every channel the stop command,
// drains its FIFO (not after a second interrupt), writes what came out, and flushes and closes every
// file, each ending with a whole line.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pelcor/acquisition_engine.h"

namespace pelcor::cli {

enum class LogFormat { kDat, kCsv };

struct LogRequest {
  std::vector<int> units;     // unit IDs 0..3, each once
  std::vector<int> channels;  // channel indexes 0..2 (Ch1..Ch3), each once
  int base_timer = 0;         // 0 (100 ns) .. 4 (1 ms)
  int divider = 0;            // 0 (1/1) .. 5 (1/100000)
  int edge = 0;               // 0 rising, 1 falling
  int display_mode = 1;       // dat data lines: 1 hms, 2 s, 3 ms, 4 us
  LogFormat format = LogFormat::kDat;
  std::string output;                   // base of the file names
  std::optional<uint64_t> duration_ns;  // from each unit's start
  std::optional<uint64_t> count;        // captures per channel
  uint64_t split = 0;                   // data lines per file; 0: one file per channel
};

struct LogEnvironment {
  EngineClock* clock = nullptr;                    // the run's time and the engine's; null: the steady clock
  const std::atomic<bool>* interrupted = nullptr;  // set by SIGINT / SIGTERM; may be null
  const std::atomic<bool>* hard_stop = nullptr;    // set by a second one: stop without the drain; may be null
  std::ostream* out = nullptr;                     // the summary
  std::ostream* err = nullptr;                     // messages and the status line
  bool status_line = false;                        // `err` is a terminal
  int terminal_columns = 80;
  // How often the command's thread takes the captures from the engine and writes them.
  uint64_t poll_period_ns = 20'000'000;
  // The engine visits the units only when the command's thread asks, once per poll period: for runs
  // on a clock that only the run moves.
  bool manual_rounds = false;
  std::function<std::tm()> local_time;  // now, in local time, for the dat header
};

// Exit codes of every subcommand.
inline constexpr int kExitDone = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitFailure = 2;  // a unit or a file
// Ended early by SIGINT or SIGTERM: RunPelcor turns it into 128 + the signal's number (130, 143),
// as shells report a command that a signal ended.
inline constexpr int kExitInterrupted = 130;

// Runs a whole log: opens the driver connection, waits for the units, creates the first files,
// logs, stops, prints one summary line per channel, and closes the connection. Returns an exit code;
// a failure is reported as one line on `err` that names the unit, channel or file.
int RunLog(const LogRequest& request, const LogEnvironment& environment);

// `pelcor units`: the IDs of the units present, one per line, once the kit has reported the units
// plugged in when the connection opened. When `interrupted` (may be null) is set meanwhile, prints
// nothing and returns kExitInterrupted.
int RunUnits(std::ostream& out, std::ostream& err, const std::atomic<bool>* interrupted);

// The library's result code in words.
std::string ResultText(int result);

}  // namespace pelcor::cli
