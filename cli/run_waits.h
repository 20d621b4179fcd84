// What the runs of `pelcor log` and `pelcor serve` stand on and wait for: the driver connection, the
// units named at the start, and the run's clock between two takes. Internal to the command.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "pelcor/acquisition_engine.h"

namespace pelcor::cli {

// The driver connection of a run, open (Pelcor_Load) from here to the end of its scope. Also makes a
// file that reaches the file-size limit fail its write (EFBIG), which ends its run with the file
// closed on a whole line, instead of the signal ending the process mid-line.
class RunConnection {
 public:
  RunConnection();
  ~RunConnection();
  RunConnection(const RunConnection&) = delete;
  RunConnection& operator=(const RunConnection&) = delete;
};

// Waits until every wanted unit is filed, or kUnitWait has passed; returns the first unit still
// missing then. The kit reports the units present at WDU_Init from its own thread, a moment after
// Pelcor_Load returns.
std::optional<int> MissingUnit(const std::vector<int>& units);

// The IDs of the units present once the kit has reported those plugged in when the driver connection
// opened: they arrive one after another, so this waits until the set has stood still for 300 ms (at
// most kUnitWait). Nothing when `interrupted` (may be null) is set meanwhile.
std::optional<std::set<int>> SettledUnits(const std::atomic<bool>* interrupted);

// Waits on the run's clock until `deadline_ns`.
void WaitUntil(EngineClock& clock, uint64_t deadline_ns);

// A flag of the environment (may be null) is set.
inline bool Flag(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

}  // namespace pelcor::cli
