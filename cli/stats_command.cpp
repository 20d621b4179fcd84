/*
 * Implements `pelcor stats`: for each named log file it reads the file, optionally writing a csv
 * copy, then computes interval statistics and a histogram, plus phase deviations of the capture
 * times when asked. It prints either a text report or one JSON line per file. Files are handled in
 * order, and the first failed read or interruption ends the command with its exit code, leaving
 * earlier files' output in place. StatsCommand registers the options, turns the deviation flags
 * into a bit set and passes everything to RunStats. Intervals are integers of tenths of a
 * microsecond, printed as fixed-point seconds.
 */
#include "stats_command.h"

#include <algorithm>
#include <array>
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
// The bar of the tallest bin in characters; the others are scaled to it.
constexpr int kBarWidth = 40;

}  // namespace

// The sidecar lines appear only when a sidecar was read; with no interval the report ends after
// the count.
void PrintReport(const std::string& name, const LogData& data, const std::optional<RunSidecar>& sidecar,
                 const Statistics& stats, const std::vector<HistogramBin>& histogram, std::ostream& out) {
  out << name << " (" << data.format->name << ")\n";
  if (sidecar) {
    const RunSidecar& s = *sidecar;
    out << "  run             " << s.run_id << ", part " << s.part << (s.complete ? "" : ", not complete")
        << "\n";
    out << "  channel         unit " << s.unit << " Ch" << s.channel << ", base " << s.base << ", divider 1/"
        << s.divider << ", " << s.edge << " edge\n";
    if (s.start_utc_ns) {
      char uncertainty[32];
      // Nanoseconds to seconds with 6 decimals: 250000 ns prints as 0.000250.
      std::snprintf(uncertainty, sizeof uncertainty, "%.6f",
                    static_cast<double>(s.start_uncertainty_ns) / 1e9);
      out << "  started         " << UtcText(*s.start_utc_ns) << " (+-" << uncertainty << " s), "
          << s.software << " on " << s.host << "\n";
    }
  }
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
  // The sum in tenths times 1000 over the count gives units of 1e-10 s: sum 30 and count 4 give
  // 7500, printed 0.0000007500 s.
  out << "  mean            " << FixedText(RoundedQuotient(stats.sum * 1000, n), 10) << " s\n";
  if (stats.count > 1) {
    // Scaled as the mean: times 1000 and rounded to whole units of 1e-10 s.
    out << "  std deviation   "
        << FixedText(static_cast<Int128>(std::llround(stats.std_deviation * 1000.0L)), 10) << " s (sample)\n";
  }
  out << "  minimum         " << SecondsText(stats.minimum) << "\n";
  out << "  maximum         " << SecondsText(stats.maximum) << "\n";
  // Twice the median in tenths: an even value halves exactly to 7 decimals (8 gives 0.0000004),
  // and an odd one ends in half a tenth, so times 5 prints with 8 decimals (7 gives 0.00000035).
  out << "  median          "
      << (stats.median_twice % 2 == 0 ? FixedText(stats.median_twice / 2, 7)
                                      : FixedText(stats.median_twice * 5, 8))
      << " s\n";
  if (stats.sum > 0) {
    // count / sum tenths times 1e7 gives Hz, and times 1e6 more keeps 6 decimals: count 4 and sum
    // 30 give 1333333.333333 Hz.
    out << "  mean frequency  " << FixedText(RoundedQuotient(n * kTenthsPerSecond * 1'000'000, stats.sum), 6)
        << " Hz\n";
  }
  // Starts at 1 so an all-empty histogram never divides by zero.
  uint64_t tallest = 1;
  for (const HistogramBin& bin : histogram) tallest = std::max(tallest, bin.count);
  out << "  histogram (" << histogram.size() << (histogram.size() == 1 ? " bin" : " bins") << ", seconds)\n";
  for (const HistogramBin& bin : histogram) {
    // Rounded up, so any bin with a count shows at least one '#': count 1 against tallest 100
    // gives (40 + 99) / 100 = 1.
    const auto bar = static_cast<std::size_t>((bin.count * kBarWidth + tallest - 1) / tallest);
    // The spaces pad each bar to the full width so the counts line up.
    out << "    " << FixedText(bin.low, 7) << " .. " << FixedText(bin.high, 7) << "  "
        << std::string(bar, '#') << std::string(static_cast<std::size_t>(kBarWidth) - bar, ' ') << " "
        << bin.count << "\n";
  }
}

void PrintDeviation(Deviation kind, const std::vector<PhaseDeviations::Point>& points, uint64_t gaps,
                    std::ostream& out) {
  out << "  " << DeviationTitle(kind);
  if (gaps > 0)
    out << ": terms across a gap left out, " << gaps << (gaps == 1 ? " gap" : " gaps")
        << " after a FIFO overflow";
  out << "\n";
  // With gaps, too few terms may be left even with many captures, so the explanation differs.
  if (points.empty()) {
    if (gaps > 0) {
      out << "    none: fewer than " << PhaseDeviations::kMinTerms
          << " terms free of gaps, or no time passed\n";
    } else {
      out << "    none: fewer than " << PhaseDeviations::MinTimes(kind) << " captures, or no time passed\n";
    }
    return;
  }
  for (const PhaseDeviations::Point& point : points) {
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%.9e %.9e ", point.tau, point.value);
    out << "    " << numbers << point.terms << "\n";
  }
}

namespace {

// "adev", "mdev", "tdev" or "hdev": the deviation's option without its dashes.
std::string_view DeviationKey(Deviation kind) {
  // Indexed by the enum's value, so the order must follow Deviation's enumerators.
  static constexpr std::array<std::string_view, kDeviationCount> kKeys{"adev", "mdev", "tdev", "hdev"};
  return kKeys[static_cast<std::size_t>(kind)];
}

// Seconds from tenths of a microsecond, as a JSON number with the files' 7 decimals.
std::string JsonSeconds(Int128 tenths) {
  return FixedText(tenths, 7);
}

// One file's report as one line of JSON: what the text report says, the sidecar (or null) and the
// deviations asked for.
void PrintJson(const std::string& name, const LogData& data, const std::optional<RunSidecar>& sidecar,
               const Statistics& stats, const std::vector<HistogramBin>& histogram, unsigned kinds,
               const PhaseDeviations& deviations, std::ostream& out) {
  // The text is built before the choice, so callers pass "" where building it would divide by a
  // zero count or sum.
  const auto number_or_null = [](bool known, const std::string& text) { return known ? text : "null"; };
  const auto n = static_cast<Int128>(stats.count);
  out << "{\"file\": " << JsonString(name) << ", \"format\": " << JsonString(data.format->name)
      << ", \"sidecar\": " << (sidecar ? SidecarJson(*sidecar, true) : "null")
      << ", \"continues\": " << (data.continues.empty() ? "null" : JsonString(data.continues))
      << ", \"first_line_s\": "
      << number_or_null(data.first.has_value(), data.first ? JsonSeconds(*data.first) : "")
      << ", \"left_out\": " << data.overflow_rows << ", \"count\": " << stats.count;
  const bool any = stats.count > 0;
  out << ", \"mean_s\": "
      << number_or_null(any, any ? FixedText(RoundedQuotient(stats.sum * 1000, n), 10) : "")
      << ", \"std_deviation_s\": "
      << number_or_null(stats.count > 1,
                        FixedText(static_cast<Int128>(std::llround(stats.std_deviation * 1000.0L)), 10))
      << ", \"minimum_s\": " << number_or_null(any, JsonSeconds(stats.minimum))
      << ", \"maximum_s\": " << number_or_null(any, JsonSeconds(stats.maximum)) << ", \"median_s\": "
      << number_or_null(any, stats.median_twice % 2 == 0 ? FixedText(stats.median_twice / 2, 7)
                                                         : FixedText(stats.median_twice * 5, 8))
      << ", \"mean_frequency_hz\": "
      << number_or_null(
             stats.sum > 0,
             stats.sum > 0 ? FixedText(RoundedQuotient(n * kTenthsPerSecond * 1'000'000, stats.sum), 6) : "");
  out << ", \"histogram\": [";
  for (std::size_t i = 0; i < histogram.size(); ++i) {
    out << (i > 0 ? ", " : "") << "{\"low_s\": " << JsonSeconds(histogram[i].low)
        << ", \"high_s\": " << JsonSeconds(histogram[i].high) << ", \"count\": " << histogram[i].count << "}";
  }
  out << "], \"deviations\": {";
  bool first = true;
  // Only the kinds asked for, in enum order; `first` keeps the commas between them.
  for (int k = 0; k < kDeviationCount; ++k) {
    const auto kind = static_cast<Deviation>(k);
    if ((kinds & DeviationBit(kind)) == 0) continue;
    out << (first ? "" : ", ") << JsonString(DeviationKey(kind))
        << ": {\"title\": " << JsonString(DeviationTitle(kind)) << ", \"gaps\": " << deviations.gaps()
        << ", \"points\": [";
    first = false;
    // 1e-7 scales the points from tenths to seconds, as the text report does.
    const auto points = deviations.Points(kind, 1e-7);
    for (std::size_t i = 0; i < points.size(); ++i) {
      char numbers[80];
      std::snprintf(numbers, sizeof numbers, "{\"tau_s\": %.9e, \"value\": %.9e, ", points[i].tau,
                    points[i].value);
      out << (i > 0 ? ", " : "") << numbers << "\"terms\": " << points[i].terms << "}";
    }
    out << "]}";
  }
  out << "}}\n";
}

// The file's sidecar, when it has one. A sidecar that cannot be read is said on `err` and left
// aside: the file's figures do not depend on it.
std::optional<RunSidecar> SidecarOf(const std::string& path, std::ostream& err) {
  const std::string sidecar_path = SidecarPath(path);
  // A missing sidecar is not an error and prints nothing.
  if (!PathIsTaken(sidecar_path)) return std::nullopt;
  const std::optional<std::string> text = ReadSmallFile(sidecar_path, std::size_t{1} << 20);
  // The message for a failed read; ParseSidecar overwrites it when the text is read but does not
  // parse.
  std::string error = "not a regular file of at most 1 MiB";
  std::optional<RunSidecar> sidecar = text ? ParseSidecar(*text, &error) : std::nullopt;
  if (!sidecar) err << "pelcor: " << sidecar_path << ": not read: " << error << "\n";
  return sidecar;
}

// The name of a file's csv conversion: the extension of the file's format replaced ("run.dat" ->
// "run.csv"), or the csv extension added to any other name.
std::string CsvNameFor(const std::string& path, const LogFormat& csv) {
  for (const LogFormat& format : LogFormats()) {
    // The path must be longer than the extension, so a name that is only an extension is never cut
    // to nothing.
    if (&format != &csv && path.size() > format.extension.size() && path.ends_with(format.extension))
      return path.substr(0, path.size() - format.extension.size()) + std::string(csv.extension);
  }
  return path + std::string(csv.extension);
}

// m up to 2^20 (tau up to about a million mean intervals): a ring of 24 MiB at the most.
constexpr int kStatsMaxOctave = 20;
constexpr double kSecondsPerTenth = 1e-7;  // the files' intervals are in tenths of a microsecond

// The deviations of the file's capture times (the run's first line at time 0, or the capture
// before the file's first line of a run it continues), taken with one more pass; the rows after an
// overflow are gaps. nullopt when the pass failed.
std::optional<PhaseDeviations> DeviationsOf(const CapturePass& pass, unsigned kinds) {
  // Capture times start at 0 and add up the intervals: intervals 10 and 12 give times 0, 10 and
  // 22. A time after an overflow is added as a gap.
  PhaseDeviations deviations(kStatsMaxOctave, kinds);
  int64_t time = 0;
  deviations.Add(time);
  if (!pass([&](int64_t interval, bool after_overflow) { deviations.Add(time += interval, after_overflow); }))
    return std::nullopt;
  return deviations;
}

// `kinds`: the deviations asked for (DeviationBit), each printed in its own section.
int RunStats(const std::vector<std::string>& files, int bins, bool to_csv, bool json, unsigned kinds,
             const AppEnvironment& environment) {
  std::ostream& out = *environment.out;
  const LogFormat& csv = *FindLogFormat(kCsvFormatName);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    ReadOptions options;
    options.interrupted = environment.interrupted;
    // csv_path is set only with --csv; ReadLogFile writes the copy as it reads.
    if (to_csv) options.csv_path = CsvNameFor(path, csv);
    LogData data;
    std::string error;
    const ReadStatus status = ReadLogFile(path, &data, &error, options);
    if (status == ReadStatus::kInterrupted) return kExitInterrupted;
    if (status == ReadStatus::kFailed) {
      *environment.err << "pelcor: " << error << "\n";
      return kExitFailure;
    }
    if (to_csv && data.format != &csv)
      (json ? *environment.err : out) << "wrote " << options.csv_path << "\n";
    // The median and the histogram may need the values outside the table of counts once more.
    bool interrupted = false;
    // The passes re-read the file later and report through error and interrupted, which are
    // checked only after every pass.
    const IntervalPass pass = PassOver(path, data, options, &error, &interrupted);
    const std::optional<Statistics> stats = ComputeStatistics(data.intervals, pass);
    const std::optional<std::vector<HistogramBin>> histogram =
        stats ? Histogram(data.intervals, bins, data.resolution, pass) : std::nullopt;
    const CapturePass captures = CapturesOver(path, data, options, &error, &interrupted);
    // Deviations are computed only when asked and the figures succeeded; otherwise an empty
    // PhaseDeviations keeps the check below from failing on its account.
    const std::optional<PhaseDeviations> deviations =
        kinds != 0 && stats && histogram ? DeviationsOf(captures, kinds) : PhaseDeviations(0, 0);
    // Interruption is checked first, so an interrupted pass exits as interrupted rather than as a
    // failure.
    if (interrupted) return kExitInterrupted;
    if (!stats || !histogram || !deviations) {
      *environment.err << "pelcor: "
                       << (error.empty() ? path + ": the file changed while it was read" : error) << "\n";
      return kExitFailure;
    }
    // Read after the figures, and its failure only prints a message, so it never stops the report.
    const std::optional<RunSidecar> sidecar = SidecarOf(path, *environment.err);
    if (json) {
      PrintJson(path, data, sidecar, *stats, *histogram, kinds, *deviations, out);
      continue;
    }
    if (i > 0) out << "\n";
    PrintReport(path, data, sidecar, *stats, *histogram, out);
    for (int k = 0; k < kDeviationCount; ++k) {
      const auto kind = static_cast<Deviation>(k);
      if ((kinds & DeviationBit(kind)) != 0)
        PrintDeviation(kind, deviations->Points(kind, kSecondsPerTenth), deviations->gaps(), out);
    }
  }
  return kExitDone;
}

struct DeviationOption {
  Deviation kind;
  const char* flag;
  const char* help;
};
// Each flag is stored at its own kind's index, so this order need not follow the enum.
constexpr std::array<DeviationOption, kDeviationCount> kDeviationOptions{{
    {Deviation::kAllan, "--adev",
     "also print the overlapping Allan deviation of the capture times at octave taus "
     "(m up to 2^20, at least 10 terms)"},
    {Deviation::kModified, "--mdev", "also print the modified Allan deviation, as --adev"},
    {Deviation::kTime, "--tdev", "also print the time deviation (seconds), as --adev"},
    {Deviation::kHadamard, "--hdev", "also print the overlapping Hadamard deviation, as --adev"},
}};

class StatsCommand final : public Command {
 public:
  explicit StatsCommand(CLI::App& pelcor)
      : Command(pelcor.add_subcommand("stats", "Statistics and a histogram of the intervals of log files")) {
    subcommand_->add_option("FILE", files_, "dat or csv log files")->required();
    // 1 to 1000 bins, default 10, shown in the help.
    subcommand_->add_option("--bins", bins_, "number of histogram bins")
        ->check(WholeNumber(1, 1000))
        ->capture_default_str();
    subcommand_->add_flag("--csv", to_csv_,
                          "also write each dat file as csv (run_CH1_001.dat -> run_CH1_001.csv)");
    subcommand_->add_flag("--json", json_,
                          "print each file's figures, histogram, deviations and sidecar as one line of JSON "
                          "instead of the report");
    for (const DeviationOption& option : kDeviationOptions) {
      subcommand_->add_flag(option.flag, deviations_[static_cast<std::size_t>(option.kind)], option.help);
    }
    subcommand_->footer(
        "The first line of a run is measured from timer 0, not from an earlier capture: it is reported apart "
        "and left out of the figures, like csv rows marked as following a FIFO overflow. "
        "Such a row is a gap in the capture times: the deviations leave out every term across a gap.");
  }

  int Run(const AppEnvironment& environment) override {
    // Each flag given sets its kind's DeviationBit; 0 means no deviation section.
    unsigned kinds = 0;
    for (int k = 0; k < kDeviationCount; ++k) {
      if (deviations_[static_cast<std::size_t>(k)]) kinds |= DeviationBit(static_cast<Deviation>(k));
    }
    return RunStats(files_, bins_, to_csv_, json_, kinds, environment);
  }

 private:
  std::vector<std::string> files_;
  int bins_ = 10;
  bool to_csv_ = false;
  bool json_ = false;
  std::array<bool, kDeviationCount> deviations_{};
};

}  // namespace

std::unique_ptr<Command> AddStatsCommand(CLI::App& pelcor) {
  return std::make_unique<StatsCommand>(pelcor);
}

}  // namespace pelcor::cli
