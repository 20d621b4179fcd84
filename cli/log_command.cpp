// `pelcor log`: its options; the run, which takes the captures from the acquisition engine (a thread
// per unit reads the units) and writes their lines through the chosen format's entry; and the status
// line it keeps on a terminal meanwhile. A stop, whatever its cause, sends every channel the stop
// command, drains its FIFO (not after a second interrupt), writes what came out, and flushes and
// closes every file, each ending with a whole line.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel_log.h"
#include "channel_options.h"
#include "channel_settings.h"
#include "command.h"
#include "option_checks.h"
#include "pelcor/acquisition_engine.h"
#include "pelcor/log_format.h"
#include "pelcor/thread_priority.h"
#include "pelcor/timer_settings.h"
#include "pelcorio.h"
#include "run_waits.h"

namespace pelcor::cli {

namespace {

constexpr int kFifoDepth = PELCOR_FIFO_DEPTH;
constexpr uint64_t kFlushPeriodNs = 100'000'000;
constexpr uint64_t kStatusPeriodNs = 250'000'000;
constexpr std::size_t kTakeRoom = 4096;

struct LogRequest {
  std::vector<int> units;     // unit IDs, each once
  std::vector<int> channels;  // channel indexes (Ch1 is 0), each once
  RunSettings settings;       // all but the start time, which the run takes when it begins
  const LogFormat* format = &LogFormats().front();
  std::string output;                   // base of the file names
  std::optional<uint64_t> duration_ns;  // from each unit's start
  std::optional<uint64_t> count;        // captures per channel
  uint64_t split = 0;                   // data lines per file; 0: one file per channel
  bool verbose = false;                 // the engine's visits of each channel at the end
};

// One line of figures per channel when the terminal is wide enough, else the sums over all channels
// (with the fullest FIFO).
// `scheduling`: what the engine's threads got ("real-time" or "normal"), first on the line.
std::string StatusLine(const std::vector<std::unique_ptr<ChannelLog>>& channels, std::vector<uint64_t>& last,
                       double seconds, std::size_t columns, const std::string& scheduling) {
  std::ostringstream each;
  each << scheduling << ": ";
  uint64_t all_captures = 0, all_rate = 0, all_overflows = 0;
  int fullest = 0;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const ChannelLog& channel = *channels[i];
    const uint64_t captures = channel.captures();
    const auto rate = static_cast<uint64_t>(static_cast<double>(captures - last[i]) / seconds + 0.5);
    last[i] = captures;
    const int fill = channel.fifo_fill() * 100 / kFifoDepth;
    if (i > 0) each << " | ";
    each << "U" << channel.unit() << " CH" << channel.channel() + 1 << " " << captures << " " << rate
         << "/s FIFO " << fill << "% ovf " << channel.overflows();
    all_captures += captures;
    all_rate += rate;
    all_overflows += channel.overflows();
    fullest = std::max(fullest, fill);
  }
  std::string line = each.str();
  if (line.size() <= columns) return line;
  std::ostringstream sums;
  sums << scheduling << ": " << channels.size() << " channels: " << all_captures << " captures " << all_rate
       << "/s FIFO up to " << fullest << "% ovf " << all_overflows;
  line = sums.str();
  if (line.size() > columns) line.resize(columns);
  return line;
}

// How the engine's thread kept up with a channel, for --verbose: its visits, the ones that found the
// FIFO full, the longest gaps between visits, and how long the FIFO lasts at the input's rate, so
// that a full FIFO after a stall of the host can be told from an input faster than the unit hands over.
std::string VisitLine(const ChannelLog& channel, const ChannelStatus& status) {
  std::ostringstream line;
  line.setf(std::ios::fixed);
  line.precision(1);
  line << channel.name() << ": " << status.reads << " visits, " << status.fifo_full_visits
       << " with a full FIFO; the longest gap between visits "
       << static_cast<double>(status.longest_gap_ns) / 1e6 << " ms";
  if (status.fifo_full_visits > 0)
    line << ", before a full FIFO " << static_cast<double>(status.longest_full_gap_ns) / 1e6 << " ms";
  if (const double hz = channel.input_hz(); hz > 0) {
    line << "; " << kFifoDepth << " captures last " << kFifoDepth / hz * 1e3 << " ms at the input's ";
    line.precision(0);
    line << hz << " captures/s";
  }
  return line.str();
}

// A whole log, phase by phase: Open (the driver connection, the units, the first files), Start
// (every channel on the engine), Pump (the captures into the files until the run's end), StopAndDrain
// (the stop command, what the FIFOs still hold, the files closed) and Report (the summaries and what
// failed). Run() returns an exit code; a failure is reported as one line on `err` that names the
// unit, channel or file.
class LogRun {
 public:
  LogRun(const LogRequest& request, const AppEnvironment& environment)
      : request_(request),
        environment_(environment),
        err_(*environment.err),
        clock_(environment.clock != nullptr ? *environment.clock : SteadyEngineClock()),
        taken_(kTakeRoom) {}

  int Run() {
    if (!Open()) return kExitFailure;
    Start();
    Pump();
    StopAndDrain();
    return Report();
  }

 private:
  // Waits for the units and creates every channel's first file. False (said on `err`) when a unit
  // is missing or a file cannot be created; the files opened by then are closed.
  bool Open() {
    if (const std::optional<int> missing = MissingUnit(request_.units)) {
      err_ << "pelcor: unit " << *missing << " is not present\n";
      return false;
    }
    const bool name_unit = request_.units.size() > 1;
    const std::tm start_time = environment_.local_time();
    const std::string run_id = NewRunId();  // one for every file of the run
    for (int unit : request_.units) {
      for (int channel : request_.channels) {
        ChannelLogRequest files{request_.format,
                                request_.settings,
                                ChannelFilePrefix(request_.output, unit, channel, name_unit),
                                request_.split,
                                request_.count,
                                ChannelSidecar(environment_.software, environment_.command_line, run_id,
                                               *request_.format, request_.settings, unit, channel)};
        channels_.push_back(std::make_unique<ChannelLog>(std::move(files), unit, channel));
        std::string message;
        if (!channels_.back()->OpenFirst(start_time, &message)) {
          err_ << "pelcor: " << message << "\n";
          for (auto& opened : channels_)
            (void)opened->Close(&message);  // no line written yet: nothing to lose
          return false;
        }
      }
    }
    return true;
  }

  // Starts the channels one after another until one fails, and learns what scheduling the engine's
  // threads got.
  void Start() {
    EngineOptions options;
    options.clock = &clock_;
    options.manual_rounds = environment_.manual_rounds;
    engine_.emplace(LinkedLibraryCalls(), options);
    AcquisitionEngine& engine = *engine_;

    const ChannelSetup setup{static_cast<int8_t>(request_.settings.edge),
                             static_cast<int8_t>(request_.settings.divider),
                             static_cast<int8_t>(request_.settings.base_timer)};
    for (auto& channel : channels_) {
      if (StopWanted()) break;
      const PelcorResult r = engine.Start(channel->unit(), channel->channel(), setup);
      if (r != PELCOR_OK) {
        UnitFailed(*channel, "start", r);
        break;
      }
      started_.push_back(channel.get());
      std::string message;
      if (!channel->Started(engine.Status(channel->unit(), channel->channel()), &message))
        refused_.push_back(message);
    }
    // Normal when any unit's thread got no more than normal scheduling. Said on a terminal only: the
    // summary on standard output keeps its form for the scripts that read it.
    bool real_time = !started_.empty();
    for (const ChannelLog* channel : started_)
      real_time = real_time && engine.Status(channel->unit(), channel->channel()).scheduling ==
                                   ThreadScheduling::kRealTime;
    scheduling_ = ThreadSchedulingName(real_time ? ThreadScheduling::kRealTime : ThreadScheduling::kNormal);
    if (environment_.err_is_terminal && !started_.empty() && !real_time)
      err_ << "pelcor: " << kNormalSchedulingNote << "\n";
  }

  // Takes the captures into the files once per poll period, until a stop is wanted, every channel
  // has reached its count, or the duration has passed; flushes the files and keeps the status line
  // meanwhile.
  void Pump() {
    const uint64_t start = clock_.NowNs();
    // Without a duration the run has no deadline: UINT64_MAX is never reached.
    const uint64_t deadline = request_.duration_ns ? start + *request_.duration_ns : UINT64_MAX;
    uint64_t next = start;
    uint64_t last_flush = start;
    std::vector<uint64_t> last(channels_.size(), 0);
    uint64_t last_status = start;
    bool status_shown = false;
    while (!StopWanted() && started_.size() == channels_.size()) {
      next = std::max(next + environment_.poll_period_ns, clock_.NowNs());  // slow transfers: no catching up
      WaitUntil(clock_, std::min(next, deadline));
      if (Flag(environment_.interrupted)) break;  // the stop begins at once; its drain takes the rest
      const uint64_t now = clock_.NowNs();
      if (environment_.manual_rounds) {
        for (int unit : request_.units) engine_->RoundNow(static_cast<int16_t>(unit));
      }
      if (TakeRound()) break;
      if (now - last_flush >= kFlushPeriodNs) {
        for (ChannelLog* channel : started_) {
          std::string message;
          if (!channel->Flush(&message)) refused_.push_back(message);
        }
        last_flush = now;
      }
      if (environment_.err_is_terminal && now - last_status >= kStatusPeriodNs) {
        const auto columns = static_cast<std::size_t>(
            environment_.terminal_columns > 1 ? environment_.terminal_columns - 1 : 1);
        const std::string line =
            StatusLine(channels_, last, static_cast<double>(now - last_status) / 1e9, columns, scheduling_);
        err_ << "\r" << line << "\x1b[K" << std::flush;
        status_shown = true;
        last_status = now;
      }
      if (now >= deadline) break;
    }
    if (status_shown) err_ << "\r\x1b[K" << std::flush;
  }

  // One round of the pump over the running channels; a channel that reaches its count is stopped
  // there, a failure ends the round (and, through StopWanted, the run). True when no channel of the
  // round was found still running.
  bool TakeRound() {
    AcquisitionEngine& engine = *engine_;
    bool all_done = true;
    for (ChannelLog* channel : started_) {
      if (channel->done()) continue;
      // The status first: captures made before an error are in the queue by then.
      const ChannelStatus status = engine.Status(channel->unit(), channel->channel());
      channel->SetFigures(status);
      if (!WriteTaken(*channel)) break;
      if (status.error != PELCOR_OK) {
        UnitFailed(*channel, "FIFO read", status.error);
        break;
      }
      if (channel->done()) {  // the count is reached: what follows is not written
        const PelcorResult r = engine.Stop(channel->unit(), channel->channel(), StopMode::kDiscard);
        if (r != PELCOR_OK) UnitFailed(*channel, "stop", r);
      }
      all_done = all_done && channel->done();
    }
    return all_done;
  }

  // Every channel still running gets the stop command and, unless the run ended for a second
  // interrupt, its FIFO is drained into its file. A channel whose file failed is stopped without a
  // drain: nothing more could be written. Then every file is closed.
  void StopAndDrain() {
    if (Flag(environment_.interrupted)) {
      err_ << "pelcor: stopping"
           << (Flag(environment_.hard_stop)
                   ? ""
                   : ", writing what the units still hold (Ctrl+C again to stop at once)")
           << "\n"
           << std::flush;
    }
    AcquisitionEngine& engine = *engine_;
    for (ChannelLog* channel : started_) {
      const ChannelStatus status = engine.Status(channel->unit(), channel->channel());
      if (!status.acquiring && status.error != PELCOR_OK) {
        // Its failure was the read's.
        (void)engine.Stop(channel->unit(), channel->channel(), StopMode::kDiscard);
        channel->SetFigures(engine.Status(channel->unit(), channel->channel()));
        (void)WriteTaken(*channel);
        UnitFailed(*channel, "FIFO read", status.error);
        continue;
      }
      if (channel->done() && !channel->failed()) continue;  // stopped at its count
      const StopMode mode =
          !channel->failed() && !Flag(environment_.hard_stop) ? StopMode::kDrain : StopMode::kDiscard;
      const PelcorResult r = engine.Stop(channel->unit(), channel->channel(), mode);
      if (r != PELCOR_OK) UnitFailed(*channel, "stop", r);
      const ChannelStatus after = engine.Status(channel->unit(), channel->channel());
      channel->SetFigures(after);
      if (!channel->failed()) (void)WriteTaken(*channel);  // a refusal is in `refused_`
      if (after.drain_error != PELCOR_OK) UnitFailed(*channel, "FIFO read", after.drain_error);
    }
    for (auto& channel : channels_) {
      std::string message;
      if (!channel->Close(&message)) refused_.push_back(message);
    }
  }

  // The summary line of every channel on standard output; on `err` the scheduling (on a terminal or
  // with --verbose), the visits (--verbose), the losses after a file's last line and every failure.
  int Report() const {
    for (const auto& channel : channels_) *environment_.out << channel->Summary() << "\n";
    environment_.out->flush();
    if ((environment_.err_is_terminal || request_.verbose) && !started_.empty())
      err_ << "pelcor: the units were read at " << scheduling_ << " scheduling\n";
    if (request_.verbose) {
      for (const ChannelLog* channel : started_)
        err_ << "pelcor: " << VisitLine(*channel, engine_->Status(channel->unit(), channel->channel()))
             << "\n";
    }
    for (const auto& channel : channels_) {
      if (channel->lost_at_end())
        err_
            << "pelcor: " << channel->name()
            << ": captures were lost after the last line of its file (a full FIFO or queue at the end of the "
               "run); no overflow mark in the file stands for them\n";
    }
    if (!unit_error_.empty()) err_ << "pelcor: " << unit_error_ << "\n";
    for (const std::string& message : refused_) err_ << "pelcor: " << message << "\n";
    return unit_error_.empty() && refused_.empty() ? kExitDone : kExitFailure;
  }

  // Everything the engine holds for the channel into its file. False when the file refused it.
  bool WriteTaken(ChannelLog& channel) {
    for (;;) {
      const std::size_t n = engine_->Take(channel.unit(), channel.channel(), taken_.data(), taken_.size());
      if (n == 0) return true;
      std::string message;
      if (!channel.Write(taken_.data(), n, &message)) {
        refused_.push_back(message);
        return false;
      }
    }
  }

  // Keeps the first unit failure; later ones are its consequences.
  void UnitFailed(const ChannelLog& channel, const char* what, PelcorResult result) {
    if (unit_error_.empty()) unit_error_ = channel.name() + ": " + what + " failed: " + ResultText(result);
  }

  bool StopWanted() const {
    return Flag(environment_.interrupted) || !unit_error_.empty() || !refused_.empty();
  }

  const LogRequest& request_;
  const AppEnvironment& environment_;
  std::ostream& err_;
  EngineClock& clock_;
  const RunConnection connection_;                     // open from the first phase to the end of the run
  std::vector<std::unique_ptr<ChannelLog>> channels_;  // every unit's channels, in the request's order
  std::optional<AcquisitionEngine> engine_;            // made at the start; ends before the connection
  std::vector<ChannelLog*> started_;                   // the channels the engine started, in order
  std::string scheduling_;                             // what the engine's threads got, named
  std::string unit_error_;                             // the first unit failure
  std::vector<std::string> refused_;                   // every file that refused lines, with the reason
  std::vector<Capture> taken_;                         // room for what one Take moves
};

class LogCommand final : public Command {
 public:
  explicit LogCommand(CLI::App& pelcor)
      : Command(pelcor.add_subcommand("log", "Log every capture of channels of units into files")) {
    AddChannelOptions(*subcommand_, channels_, true);
    subcommand_
        ->add_option("--duration", duration_,
                     "stop after this time: a number and s, min or h (3s, 1.5min, 2h)")
        ->check(NameCheck(ParseDuration, "a duration (3s, 1.5min, 2h)"));
    subcommand_->add_option("--count", count_, "stop each channel after N captures")
        ->check(WholeNumber(1, kMaxCount));
    subcommand_->add_flag(
        "-v,--verbose", verbose_,
        "at the end, how the units were visited: the scheduling the engine's threads got and, "
        "for each channel, the visits, the ones that found the FIFO full and the longest "
        "gaps between visits (standard error)");
    AddFileOptions(*subcommand_, files_, true,
                   "base of the file names: /data/run gives /data/run_CH1_001.dat");
    subcommand_->footer(
        "Runs until --duration, --count or Ctrl+C / SIGTERM; then stops the channels, drains their FIFOs, "
        "closes the files and prints one summary line per channel. Existing files are never overwritten: "
        "the next free number is taken. With more than one unit the names carry the unit: "
        "/data/run_U0_CH1_001.csv.");
  }

  int Run(const AppEnvironment& environment) override {
    LogRequest request;
    request.units = channels_.Units();
    request.channels = channels_.Channels();
    channels_.Apply(request.settings);
    request.settings.display_mode = files_.DisplayMode();
    request.format = &files_.Format();
    request.output = files_.output;
    if (!duration_.empty()) request.duration_ns = ParseDuration(duration_);
    if (count_ > 0) request.count = count_;
    request.split = files_.split;
    request.verbose = verbose_;
    return LogRun(request, environment).Run();
  }

 private:
  ChannelOptions channels_;
  FileOptions files_;
  std::string duration_;
  uint64_t count_ = 0;
  bool verbose_ = false;
};

}  // namespace

std::unique_ptr<Command> AddLogCommand(CLI::App& pelcor) {
  return std::make_unique<LogCommand>(pelcor);
}

}  // namespace pelcor::cli
