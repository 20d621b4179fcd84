// A subcommand of `pelcor`: each registers its own options on the command line parser and runs when
// the command line names it. Internal to the command (it takes CLI11's types).
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <memory>

#include "app_environment.h"
#include "exit_codes.h"

namespace pelcor::cli {

class Command {
 public:
  virtual ~Command() = default;
  // Whether the command line named this subcommand.
  bool parsed() const { return subcommand_->parsed(); }
  // Runs with the options parsed; returns an ExitCode.
  virtual int Run(const AppEnvironment& environment) = 0;

 protected:
  explicit Command(CLI::App* subcommand) : subcommand_(subcommand) {}
  CLI::App* subcommand_;
};

// Each adds its subcommand and options to `pelcor`; the object holds what the options parse into.
std::unique_ptr<Command> AddUnitsCommand(CLI::App& pelcor);
std::unique_ptr<Command> AddLogCommand(CLI::App& pelcor);
std::unique_ptr<Command> AddServeCommand(CLI::App& pelcor);
std::unique_ptr<Command> AddStatsCommand(CLI::App& pelcor);

// How long a command waits for the units plugged in when the driver connection opened: the kit
// reports them from its own thread, one after another, a moment after Pelcor_Load returns.
inline constexpr auto kUnitWait = std::chrono::seconds(3);

}  // namespace pelcor::cli
