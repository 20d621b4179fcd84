// The exit status of `pelcor`, the same for every subcommand.
#pragma once

namespace pelcor::cli {

enum ExitCode : int {
  kExitDone = 0,     // finished as asked (a log also when stopped by Ctrl+C or SIGTERM)
  kExitUsage = 1,    // bad arguments: one line on standard error says which
  kExitFailure = 2,  // a unit or a file failed (standard output included): one line on standard
                     // error names it
  // Ended early by SIGINT or SIGTERM: RunPelcor turns it into 128 + the signal's number (130, 143),
  // as shells report a command that a signal ended.
  kExitInterrupted = 130,
};

}  // namespace pelcor::cli
