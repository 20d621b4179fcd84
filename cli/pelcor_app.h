// The `pelcor` command: argument parsing and the three subcommands.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <ostream>

#include "log_run.h"

namespace pelcor::cli {

struct AppEnvironment {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  EngineClock* clock = nullptr;                    // null: the steady clock
  const std::atomic<bool>* interrupted = nullptr;  // set by SIGINT / SIGTERM
  const std::atomic<bool>* hard_stop = nullptr;    // set by a second one; may be null
  const std::atomic<int>* stop_signal = nullptr;   // which of them came; may be null
  bool err_is_terminal = false;
  int terminal_columns = 80;
  uint64_t poll_period_ns = 20'000'000;
  bool manual_rounds = false;
  std::function<std::tm()> local_time;
};

// Runs `pelcor` with its arguments (argv[0] the program's name); returns the exit code: 0 done,
// 1 bad arguments, 2 a unit or file error (a failed write to `out` included), 128 + the signal's
// number when SIGINT or SIGTERM ended `units` or `stats` early.
int RunPelcor(int argc, const char* const* argv, const AppEnvironment& environment);

}  // namespace pelcor::cli
