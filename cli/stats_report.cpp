#include "stats_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pelcor::cli {

namespace {

constexpr int64_t kTenthsPerSecond = 10'000'000;
constexpr int kBarWidth = 40;

std::string Seconds7(int64_t tenths) {
  return FixedText(tenths, 7) + " s";
}

}  // namespace

void PrintReport(const std::string& name, const LogData& data, const Statistics& stats,
                 const std::vector<HistogramBin>& histogram, std::ostream& out) {
  out << name << " (" << (data.csv ? "csv" : "dat") << ")\n";
  if (!data.continues.empty()) {
    out << "  continues       " << data.continues << " (the same run): its first line is counted\n";
  }
  if (data.first) {
    out << "  first line      " << Seconds7(*data.first)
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
  out << "  minimum         " << Seconds7(stats.minimum) << "\n";
  out << "  maximum         " << Seconds7(stats.maximum) << "\n";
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

}  // namespace pelcor::cli
