#include "pelcor_app.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "command.h"
#include "pelcor_version.h"

namespace pelcor::cli {

namespace {

int RunCommand(int argc, const char* const* argv, const AppEnvironment& environment) {
  CLI::App app{"pelcor: log PELCOR-Z counter units from the command line, and statistics of log files",
               "pelcor"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "help of every subcommand");
  app.set_version_flag("--version", "pelcor " PELCOR_VERSION, "the version of pelcor");
  const std::array<std::unique_ptr<Command>, 4> commands{AddUnitsCommand(app), AddLogCommand(app),
                                                         AddServeCommand(app), AddStatsCommand(app)};
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      return app.exit(e, *environment.out, *environment.err);
    }
    *environment.err << "pelcor: " << e.what() << " (see pelcor --help)\n";
    return kExitUsage;
  }
  for (const auto& command : commands) {
    if (command->parsed()) return command->Run(environment);
  }
  return kExitUsage;  // require_subcommand(1) lets no command line through without one
}

}  // namespace

int RunPelcor(int argc, const char* const* argv, const AppEnvironment& given) {
  AppEnvironment environment = given;
  if (environment.command_line.empty()) environment.command_line.assign(argv, argv + argc);
  environment.software = "pelcor " PELCOR_VERSION;
  int code = RunCommand(argc, argv, environment);
  if (code == kExitInterrupted && environment.stop_signal != nullptr) {
    const int signal = environment.stop_signal->load(std::memory_order_relaxed);
    if (signal > 0) code = 128 + signal;
  }
  // What a subcommand printed may still wait in the stream's buffer: a full disk or a closed pipe
  // shows only now, and a listing or a report that did not arrive is no success.
  errno = 0;
  environment.out->flush();
  if (environment.out->fail()) {
    const int reason = errno;
    *environment.err << "pelcor: cannot write to standard output"
                     << (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string()) << "\n";
    if (code == kExitDone) code = kExitFailure;
  }
  return code;
}

}  // namespace pelcor::cli
