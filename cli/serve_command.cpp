// `pelcor serve`: the units as a network instrument. Its options; the run, which starts the channels
// named on the command line, serves SCPI on TCP (scpi_server) over the shared instrument
// (serve_instrument), and moves the engine's captures to the clients' rings and the files until
// SIGINT or SIGTERM; then it stops as `pelcor log` stops: every running channel is stopped and
// drained (not after a second interrupt), every file closed on a whole line, and one summary line
// is printed per run.
#include <algorithm>
#include <string>
#include <vector>

#include "channel_options.h"
#include "command.h"
#include "pelcor_version.h"
#include "pelcorio.h"
#include "run_waits.h"
#include "scpi_server.h"
#include "serve_instrument.h"

namespace pelcor::cli {

namespace {

constexpr uint64_t kFlushPeriodNs = 100'000'000;

struct ServeRequest {
  ScpiServerOptions server;
  std::vector<int> units;     // started at the launch, with `channels`
  std::vector<int> channels;  // indexes, Ch1 is 0
  RunSettings settings;       // their base timer, divider and edge
  ServeOptions instrument;
};

void PrintMessages(ServeInstrument& instrument, std::ostream& err) {
  for (const std::string& message : instrument.TakeMessages()) err << "pelcor: " << message << "\n";
  err.flush();
}

int RunServe(ServeRequest& request, const AppEnvironment& environment) {
  std::ostream& err = *environment.err;
  EngineClock& clock = environment.clock != nullptr ? *environment.clock : SteadyEngineClock();
  const RunConnection connection;

  if (const std::optional<int> missing = MissingUnit(request.units)) {
    err << "pelcor: unit " << *missing << " is not present\n";
    return kExitFailure;
  }
  // The units plugged in now are filed before the first client asks which there are.
  if (!SettledUnits(environment.interrupted)) return kExitDone;

  EngineOptions engine_options;
  engine_options.clock = &clock;
  engine_options.manual_rounds = environment.manual_rounds;
  // Lives inside the driver connection (the unloader above) and ends before it.
  AcquisitionEngine engine(LinkedLibraryCalls(), engine_options);
  request.instrument.local_time = environment.local_time;
  ServeInstrument instrument(engine, request.instrument);

  std::string error;
  const std::unique_ptr<ScpiServer> server = ScpiServer::Listen(instrument, request.server, &error);
  if (server == nullptr) {
    err << "pelcor: " << error << "\n";
    return kExitFailure;
  }
  auto finish = [&](StopMode mode) {
    server->Stop();
    instrument.StopAll(mode);
    PrintMessages(instrument, err);
    for (const std::string& summary : instrument.Summaries()) *environment.out << summary << "\n";
    environment.out->flush();
  };

  for (int unit : request.units) {
    for (int channel : request.channels) {
      (void)instrument.SetBaseTimer(unit, channel, request.settings.base_timer);  // nothing runs yet
      (void)instrument.SetDivider(unit, channel, request.settings.divider);
      (void)instrument.SetEdge(unit, channel, request.settings.edge);
      if (instrument.Start(unit, channel, &error) != 0) {
        err << "pelcor: " << error << "\n";
        finish(StopMode::kDiscard);
        return kExitFailure;
      }
    }
  }

  err << "pelcor: serving SCPI on " << server->endpoint() << (request.server.read_only ? ", read-only" : "")
      << "\n";
  if (!server->loopback()) {
    err << "pelcor: " << server->endpoint()
        << " can be reached from other machines, and a client needs no password: allow only trusted "
           "hosts (a firewall), or serve on 127.0.0.1 and reach it through an SSH tunnel\n";
  }
  err.flush();

  const uint64_t start = clock.NowNs();
  uint64_t next = start;
  uint64_t last_flush = start;
  while (!Flag(environment.interrupted)) {
    next = std::max(next + environment.poll_period_ns, clock.NowNs());  // slow transfers: no catching up
    WaitUntil(clock, next);
    if (Flag(environment.interrupted)) break;  // the stop begins at once; its drain takes the rest
    const uint64_t now = clock.NowNs();
    if (environment.manual_rounds) {
      for (int16_t unit = 0; unit < AcquisitionEngine::kUnits; ++unit) engine.RoundNow(unit);
    }
    instrument.Pump();
    if (now - last_flush >= kFlushPeriodNs) {
      instrument.Flush();
      last_flush = now;
    }
    PrintMessages(instrument, err);
  }

  const bool drain = !Flag(environment.hard_stop);
  err << "pelcor: stopping"
      << (drain ? ", writing what the units still hold (Ctrl+C again to stop at once)" : "") << "\n"
      << std::flush;
  finish(drain ? StopMode::kDrain : StopMode::kDiscard);
  return instrument.failed() ? kExitFailure : kExitDone;
}

class ServeCommand final : public Command {
 public:
  explicit ServeCommand(CLI::App& pelcor)
      : Command(pelcor.add_subcommand("serve", "Serve the units as a network instrument: SCPI over TCP")) {
    subcommand_
        ->add_option("--listen", listen_,
                     "address and port to listen on; 0.0.0.0:5025 or [::]:5025 for every network")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
              return ParseListenAddress(text) ? std::string()
                                              : "'" + text + "' is not an address and port (127.0.0.1:5025)";
            },
            ""))
        ->capture_default_str();
    subcommand_->add_flag("--read-only", read_only_, "clients may query and fetch, but change nothing");
    AddChannelOptions(*subcommand_, channels_, false);
    AddFileOptions(*subcommand_, files_, false,
                   "log every channel started into files: /data/run gives /data/run_U0_CH1_001.dat");
    subcommand_->get_option("--unit")->needs(subcommand_->get_option("--channel"));
    subcommand_->get_option("--channel")->needs(subcommand_->get_option("--unit"));
    subcommand_->footer(
        "Serves until Ctrl+C / SIGTERM; then stops every running channel, drains its FIFO, closes the files "
        "and "
        "prints one summary line per run. --unit and --channel start channels at once; clients start others. "
        "There is no authentication: anyone who reaches the port controls the units.");
  }

  int Run(const AppEnvironment& environment) override {
    ServeRequest request;
    request.server.listen = *ParseListenAddress(listen_);
    request.server.read_only = read_only_;
    request.server.identity = std::string("PelcorPanel,PELCOR-Z,0,") + PELCOR_VERSION;
    request.units = channels_.Units();
    request.channels = channels_.Channels();
    channels_.Apply(request.settings);
    if (!files_.output.empty()) {
      request.instrument.output =
          ServeOutput{files_.output,        &files_.Format(),     files_.split,
                      files_.DisplayMode(), environment.software, environment.command_line};
    }
    return RunServe(request, environment);
  }

 private:
  std::string listen_{"127.0.0.1:5025"};
  bool read_only_ = false;
  ChannelOptions channels_;
  FileOptions files_;
};

}  // namespace

std::unique_ptr<Command> AddServeCommand(CLI::App& pelcor) {
  return std::make_unique<ServeCommand>(pelcor);
}

}  // namespace pelcor::cli
