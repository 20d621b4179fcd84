// `pelcor units`: the IDs of the units present, one per line, once the kit has reported the units
// plugged in when the connection opened.
#include <chrono>
#include <set>
#include <thread>

#include "command.h"
#include "pelcorio.h"

namespace pelcor::cli {

namespace {

constexpr auto kUnitsSettle = std::chrono::milliseconds(300);

// When `interrupted` (may be null) is set meanwhile, prints nothing and returns kExitInterrupted.
int ListUnits(std::ostream& out, std::ostream& err, const std::atomic<bool>* interrupted) {
  Pelcor_Load();
  if (Pelcor_Chk(0) == PELCOR_NO_DRIVER) {
    err << "pelcor: cannot open the driver connection\n";
    return kExitFailure;
  }
  // The units present at the start arrive one after another: wait until the set has stood still.
  std::set<int> present;
  auto changed = std::chrono::steady_clock::now();
  const auto deadline = changed + kUnitWait;
  for (;;) {
    if (interrupted != nullptr && interrupted->load(std::memory_order_relaxed)) {
      Pelcor_Unload();
      return kExitInterrupted;
    }
    std::set<int> now_present;
    for (int16_t id = 0; id < PELCOR_UNIT_IDS; ++id) {
      if (Pelcor_Chk(id) == PELCOR_OK) now_present.insert(id);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now_present != present) {
      present = std::move(now_present);
      changed = now;
    } else if (now - changed >= kUnitsSettle || now >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Pelcor_Unload();
  for (int id : present) out << id << "\n";
  return kExitDone;
}

class UnitsCommand final : public Command {
 public:
  explicit UnitsCommand(CLI::App& pelcor)
      : Command(pelcor.add_subcommand("units", "List the IDs of the units present, one per line")) {}

  int Run(const AppEnvironment& environment) override {
    return ListUnits(*environment.out, *environment.err, environment.interrupted);
  }
};

}  // namespace

std::unique_ptr<Command> AddUnitsCommand(CLI::App& pelcor) {
  return std::make_unique<UnitsCommand>(pelcor);
}

}  // namespace pelcor::cli
