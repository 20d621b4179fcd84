// `pelcor units`: the IDs of the units present, one per line, once the kit has reported the units
// plugged in when the connection opened.
#include <optional>
#include <set>

#include "command.h"
#include "pelcorio.h"
#include "run_waits.h"

namespace pelcor::cli {

namespace {

// When `interrupted` (may be null) is set meanwhile, prints nothing and returns kExitInterrupted.
int ListUnits(std::ostream& out, std::ostream& err, const std::atomic<bool>* interrupted) {
  Pelcor_Load();
  if (Pelcor_Chk(0) == PELCOR_NO_DRIVER) {
    err << "pelcor: cannot open the driver connection\n";
    return kExitFailure;
  }
  const std::optional<std::set<int>> present = SettledUnits(interrupted);
  Pelcor_Unload();
  if (!present) return kExitInterrupted;
  for (int id : *present) out << id << "\n";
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
