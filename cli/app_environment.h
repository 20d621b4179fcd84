// What a subcommand of `pelcor` runs against: its output streams, its clock, the stop requests and
// the terminal. main() fills it with the real ones, the tests with their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pelcor/acquisition_engine.h"

namespace pelcor::cli {

struct AppEnvironment {
  std::ostream* out = nullptr;  // results: unit IDs, summaries, reports
  std::ostream* err = nullptr;  // messages and the status line
  // The run's time and the engine's; null: the steady clock.
  EngineClock* clock = nullptr;
  const std::atomic<bool>* interrupted = nullptr;  // set by SIGINT / SIGTERM; may be null
  const std::atomic<bool>* hard_stop =
      nullptr;  // set by a second one: a log stops without its drain; may be null
  const std::atomic<int>* stop_signal = nullptr;  // which of them came; may be null
  bool err_is_terminal = false;                   // a log shows its status line on `err`
  int terminal_columns = 80;
  // How often a log's thread takes the captures from the engine and writes them.
  uint64_t poll_period_ns = 20'000'000;
  // The engine visits the units only when the log's thread asks, once per poll period: for runs on a
  // clock that only the run moves.
  bool manual_rounds = false;
  std::function<std::tm()> local_time;  // now, in local time, for the dat header
  // What a log file's sidecar says of the program: its name and version (RunPelcor sets it), and the
  // command line (RunPelcor fills it from its arguments when it is empty).
  std::string software = "pelcor";
  std::vector<std::string> command_line;
};

}  // namespace pelcor::cli
