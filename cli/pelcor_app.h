// The `pelcor` command: sets up the command line parser with every subcommand's options and runs the
// one named.
#pragma once

#include "app_environment.h"

namespace pelcor::cli {

// Runs `pelcor` with its arguments (argv[0] the program's name); returns an ExitCode (exit_codes.h),
// a failed write to `out` counting as kExitFailure, or 128 + the signal's number when SIGINT or
// SIGTERM ended `units` or `stats` early.
int RunPelcor(int argc, const char* const* argv, const AppEnvironment& environment);

}  // namespace pelcor::cli
