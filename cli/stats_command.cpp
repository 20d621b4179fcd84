#include "stats_command.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "command.h"
#include "option_checks.h"
#include "pelcor/csv_format.h"
#include "pelcor/log_format.h"

namespace pelcor::cli {

namespace {

constexpr int64_t kTenthsPerSecond = 10'000'000;
constexpr int kBarWidth = 40;

}  // namespace

void PrintReport(const std::string& name, const LogData& data, const Statistics& stats,
                 const std::vector<HistogramBin>& histogram, std::ostream& out) {
  out << name << " (" << data.format->name << ")\n";
  if (!data.continues.empty()) {
    out << "  continues       " << data.continues << " (the same run): its first line is counted\n";
  }
  if (data.first) {
    out << "  first line      " << SecondsText(*data.first)
        << "  measured from timer 0 at the run's start, so left out below\n";
  }
  if (data.overflow_rows > 0) {
    out << "  left out        " << data.overflow_rows
        << " intervals after a FIFO overflow (they may span lost captures)\n";
  }
  out << "  count           " << stats.count << "\n";
  if (stats.count == 0) return;
  const auto n = static_cast<Int128>(stats.count);
  out << "  mean            " << FixedText(RoundedQuotient(stats.sum * 1000, n), 10) << " s\n";
  if (stats.count > 1) {
    out << "  std deviation   "
        << FixedText(static_cast<Int128>(std::llround(stats.std_deviation * 1000.0L)), 10) << " s (sample)\n";
  }
  out << "  minimum         " << SecondsText(stats.minimum) << "\n";
  out << "  maximum         " << SecondsText(stats.maximum) << "\n";
  out << "  median          "
      << (stats.median_twice % 2 == 0 ? FixedText(stats.median_twice / 2, 7)
                                      : FixedText(stats.median_twice * 5, 8))
      << " s\n";
  if (stats.sum > 0) {
    out << "  mean frequency  " << FixedText(RoundedQuotient(n * kTenthsPerSecond * 1'000'000, stats.sum), 6)
        << " Hz\n";
  }
  uint64_t tallest = 1;
  for (const HistogramBin& bin : histogram) tallest = std::max(tallest, bin.count);
  out << "  histogram (" << histogram.size() << (histogram.size() == 1 ? " bin" : " bins") << ", seconds)\n";
  for (const HistogramBin& bin : histogram) {
    const auto bar = static_cast<std::size_t>((bin.count * kBarWidth + tallest - 1) / tallest);
    out << "    " << FixedText(bin.low, 7) << " .. " << FixedText(bin.high, 7) << "  "
        << std::string(bar, '#') << std::string(static_cast<std::size_t>(kBarWidth) - bar, ' ') << " "
        << bin.count << "\n";
  }
}

void PrintAllanDeviation(const LogData& data, const std::vector<AllanDeviation::Point>& points,
                         std::ostream& out) {
  out << "  Allan deviation (overlapping)\n";
  if (data.overflow_rows > 0) {
    out << "    none: the capture times have gaps after a FIFO overflow\n";
    return;
  }
  if (points.empty()) {
    out << "    none: fewer than " << AllanDeviation::kMinTerms + 2 << " captures, or no time passed\n";
    return;
  }
  for (const AllanDeviation::Point& point : points) {
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%.9e %.9e ", point.tau, point.sigma);
    out << "    " << numbers << point.terms << "\n";
  }
}

namespace {

// The name of a file's csv conversion: the extension of the file's format replaced ("run.dat" ->
// "run.csv"), or the csv extension added to any other name.
std::string CsvNameFor(const std::string& path, const LogFormat& csv) {
  for (const LogFormat& format : LogFormats()) {
    if (&format != &csv && path.size() > format.extension.size() && path.ends_with(format.extension))
      return path.substr(0, path.size() - format.extension.size()) + std::string(csv.extension);
  }
  return path + std::string(csv.extension);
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
  const LogFormat& csv = *FindLogFormat(kCsvFormatName);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    ReadOptions options;
    options.interrupted = environment.interrupted;
    if (to_csv) options.csv_path = CsvNameFor(path, csv);
    LogData data;
    std::string error;
    const ReadStatus status = ReadLogFile(path, &data, &error, options);
    if (status == ReadStatus::kInterrupted) return kExitInterrupted;
    if (status == ReadStatus::kFailed) {
      *environment.err << "pelcor: " << error << "\n";
      return kExitFailure;
    }
    if (to_csv && data.format != &csv) out << "wrote " << options.csv_path << "\n";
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

class StatsCommand final : public Command {
 public:
  explicit StatsCommand(CLI::App& pelcor)
      : Command(pelcor.add_subcommand("stats", "Statistics and a histogram of the intervals of log files")) {
    subcommand_->add_option("FILE", files_, "dat or csv log files")->required();
    subcommand_->add_option("--bins", bins_, "number of histogram bins")
        ->check(WholeNumber(1, 1000))
        ->capture_default_str();
    subcommand_->add_flag("--csv", to_csv_,
                          "also write each dat file as csv (run_CH1_001.dat -> run_CH1_001.csv)");
    subcommand_->add_flag(
        "--adev", adev_,
        "also print the overlapping Allan deviation of the capture times at octave taus (m up to 2^20, "
        "at least 10 terms)");
    subcommand_->footer(
        "The first line of a run is measured from timer 0, not from an earlier capture: it is reported apart "
        "and left out of the figures, like csv rows marked as following a FIFO overflow.");
  }

  int Run(const AppEnvironment& environment) override {
    return RunStats(files_, bins_, to_csv_, adev_, environment);
  }

 private:
  std::vector<std::string> files_;
  int bins_ = 10;
  bool to_csv_ = false;
  bool adev_ = false;
};

}  // namespace

std::unique_ptr<Command> AddStatsCommand(CLI::App& pelcor) {
  return std::make_unique<StatsCommand>(pelcor);
}

}  // namespace pelcor::cli
