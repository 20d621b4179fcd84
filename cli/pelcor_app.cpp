#include "pelcor_app.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "channel_settings.h"
#include "pelcor/log_reader.h"
#include "pelcor/timer_settings.h"
#include "pelcorio.h"
#include "stats_report.h"

namespace pelcor::cli {

namespace {

// A CLI11 check that the text is one of the names a parser knows.
template <class Parse>
CLI::Validator NameCheck(Parse parse, std::string description) {
  return CLI::Validator(
      [parse, description](std::string& text) -> std::string {
        return parse(text) ? std::string() : "'" + text + "' is not " + description;
      },
      "");
}

constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// A whole number from `low` to `high`, in decimal digits only. CLI11's own number checks let "5x"
// through as 5 and a number too large for the option's type as its wrapped or saturated value,
// and they name a range of doubles; this names the option's own range.
CLI::Validator WholeNumber(uint64_t low, uint64_t high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        uint64_t value = 0;
        const char* const end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (text.empty() || error != std::errc() || stop != end || value < low || value > high) {
          return "'" + text + "' is not a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        }
        return std::string();
      },
      "");
}

template <std::size_t N>
std::string Choices(const std::array<std::string_view, N>& texts) {
  std::string joined;
  for (std::string_view text : texts) joined += (joined.empty() ? "" : ", ") + std::string(text);
  return joined;
}

// "run.dat" -> "run.csv"; any other name gets ".csv" added.
std::string CsvNameFor(const std::string& path) {
  if (path.size() > 4 && path.ends_with(".dat")) return path.substr(0, path.size() - 4) + ".csv";
  return path + ".csv";
}

// m up to 2^20 (tau up to about a million mean intervals): a ring of 16 MiB at the most.
constexpr int kStatsMaxOctave = 20;
constexpr double kSecondsPerTenth = 1e-7;  // the files' intervals are in tenths of a microsecond

// The capture times of the file's intervals in order, the first line's capture at time 0, taken
// with one more pass. nullopt when the pass failed.
std::optional<std::vector<AllanDeviation::Point>> AllanPoints(const IntervalPass& pass) {
  AllanDeviation allan(kStatsMaxOctave);
  int64_t time = 0;
  allan.Add(time);
  if (!pass([&](int64_t interval) { allan.Add(time += interval); })) return std::nullopt;
  return allan.Points(kSecondsPerTenth);
}

int RunStats(const std::vector<std::string>& files, int bins, bool to_csv, bool adev,
             const AppEnvironment& environment) {
  std::ostream& out = *environment.out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    ReadOptions options;
    options.interrupted = environment.interrupted;
    if (to_csv) options.csv_path = CsvNameFor(path);
    LogData data;
    std::string error;
    const ReadStatus status = ReadLogFile(path, &data, &error, options);
    if (status == ReadStatus::kInterrupted) return kExitInterrupted;
    if (status == ReadStatus::kFailed) {
      *environment.err << "pelcor: " << error << "\n";
      return kExitFailure;
    }
    if (to_csv && !data.csv) out << "wrote " << options.csv_path << "\n";
    // The median and the histogram may need the values outside the table of counts once more.
    bool interrupted = false;
    const IntervalPass pass = PassOver(path, data, options, &error, &interrupted);
    const std::optional<Statistics> stats = ComputeStatistics(data.intervals, pass);
    const std::optional<std::vector<HistogramBin>> histogram =
        stats ? Histogram(data.intervals, bins, data.resolution, pass) : std::nullopt;
    // A file with overflow rows has gaps in its capture times: no Allan deviation, only the reason.
    const std::optional<std::vector<AllanDeviation::Point>> allan =
        adev && stats && histogram && data.overflow_rows == 0 ? AllanPoints(pass)
                                                              : std::vector<AllanDeviation::Point>{};
    if (interrupted) return kExitInterrupted;
    if (!stats || !histogram || !allan) {
      *environment.err << "pelcor: "
                       << (error.empty() ? path + ": the file changed while it was read" : error) << "\n";
      return kExitFailure;
    }
    if (i > 0) out << "\n";
    PrintReport(path, data, *stats, *histogram, out);
    if (adev) PrintAllanDeviation(data, *allan, out);
  }
  return kExitDone;
}

int RunCommand(int argc, const char* const* argv, const AppEnvironment& environment) {
  CLI::App app{"pelcor: log PELCOR-Z counter units from the command line, and statistics of log files",
               "pelcor"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "help of every subcommand");

  CLI::App* units = app.add_subcommand("units", "List the IDs of the units present, one per line");

  CLI::App* log = app.add_subcommand("log", "Log every capture of channels of units into files");
  std::vector<int> unit_ids;
  std::vector<int> channel_numbers;
  std::string base = "100ns", divider = "1/1", edge = "rising", display = "hms", format = "dat";
  std::string duration, output;
  uint64_t count = 0, split = 0;
  log->add_option("--unit", unit_ids, "unit ID 0 to 3; repeat or list (0,2) for several units")
      ->required()
      ->delimiter(',')
      ->check(WholeNumber(0, PELCOR_CHANNEL_UNIT_IDS - 1));
  log->add_option("--channel", channel_numbers, "channels 1 to 3 as the panel shows them, e.g. 1,3")
      ->required()
      ->delimiter(',')
      ->check(WholeNumber(1, PELCOR_CHANNELS_PER_UNIT));
  log->add_option("--base", base, "base timer: " + Choices(kBaseTimerTexts))
      ->check(NameCheck(ParseBaseTimer, "a base timer (" + Choices(kBaseTimerTexts) + ")"))
      ->capture_default_str();
  log->add_option("--divider", divider, "input divider: " + Choices(kDividerTexts))
      ->check(NameCheck(ParseDivider, "a divider (" + Choices(kDividerTexts) + ")"))
      ->capture_default_str();
  log->add_option("--edge", edge, "input edge: rising or falling")
      ->check(NameCheck(ParseEdge, "an edge (rising, falling)"))
      ->capture_default_str();
  log->add_option("--duration", duration, "stop after this time: a number and s, min or h (3s, 1.5min, 2h)")
      ->check(NameCheck(ParseDuration, "a duration (3s, 1.5min, 2h)"));
  log->add_option("--count", count, "stop each channel after N captures")->check(WholeNumber(1, kMaxCount));
  log->add_option("--format", format, "file format: dat (the panel's log file) or csv")
      ->check(CLI::IsMember({"dat", "csv"}))
      ->capture_default_str();
  log->add_option("--display", display, "dat lines in the form hms, s, ms or us")
      ->check(NameCheck(ParseDisplay, "a display form (hms, s, ms, us)"))
      ->capture_default_str();
  log->add_option("--output", output, "base of the file names: /data/run gives /data/run_CH1_001.dat")
      ->required();
  log->add_option("--split", split, "start a new numbered file every N lines")
      ->check(WholeNumber(1, kMaxCount));
  log->footer(
      "Runs until --duration, --count or Ctrl+C / SIGTERM; then stops the channels, drains their FIFOs, "
      "closes the "
      "files and prints one summary line per channel. Existing files are never overwritten: the next free "
      "number "
      "is taken. With more than one unit the names carry the unit: /data/run_U0_CH1_001.csv.");

  CLI::App* stats = app.add_subcommand("stats", "Statistics and a histogram of the intervals of log files");
  std::vector<std::string> files;
  int bins = 10;
  bool to_csv = false;
  bool adev = false;
  stats->add_option("FILE", files, "dat or csv log files")->required();
  stats->add_option("--bins", bins, "number of histogram bins")
      ->check(WholeNumber(1, 1000))
      ->capture_default_str();
  stats->add_flag("--csv", to_csv, "also write each dat file as csv (run_CH1_001.dat -> run_CH1_001.csv)");
  stats->add_flag(
      "--adev", adev,
      "also print the overlapping Allan deviation of the capture times at octave taus (m up to 2^20, "
      "at least 10 terms)");
  stats->footer(
      "The first line of a run is measured from timer 0, not from an earlier capture: it is reported apart "
      "and left "
      "out of the figures, like csv rows marked as following a FIFO overflow.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      return app.exit(e, *environment.out, *environment.err);
    }
    *environment.err << "pelcor: " << e.what() << " (see pelcor --help)\n";
    return kExitUsage;
  }

  if (units->parsed()) return RunUnits(*environment.out, *environment.err, environment.interrupted);

  if (log->parsed()) {
    LogRequest request;
    for (int id : unit_ids) {
      if (std::find(request.units.begin(), request.units.end(), id) == request.units.end())
        request.units.push_back(id);
    }
    for (int number : channel_numbers) {
      if (std::find(request.channels.begin(), request.channels.end(), number - 1) == request.channels.end()) {
        request.channels.push_back(number - 1);
      }
    }
    request.base_timer = *ParseBaseTimer(base);
    request.divider = *ParseDivider(divider);
    request.edge = *ParseEdge(edge);
    request.display_mode = *ParseDisplay(display);
    request.format = format == "csv" ? LogFormat::kCsv : LogFormat::kDat;
    request.output = output;
    if (!duration.empty()) request.duration_ns = ParseDuration(duration);
    if (count > 0) request.count = count;
    request.split = split;
    LogEnvironment run;
    run.clock = environment.clock;
    run.interrupted = environment.interrupted;
    run.hard_stop = environment.hard_stop;
    run.manual_rounds = environment.manual_rounds;
    run.out = environment.out;
    run.err = environment.err;
    run.status_line = environment.err_is_terminal;
    run.terminal_columns = environment.terminal_columns;
    run.poll_period_ns = environment.poll_period_ns;
    run.local_time = environment.local_time;
    return RunLog(request, run);
  }

  return RunStats(files, bins, to_csv, adev, environment);
}

}  // namespace

int RunPelcor(int argc, const char* const* argv, const AppEnvironment& environment) {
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
