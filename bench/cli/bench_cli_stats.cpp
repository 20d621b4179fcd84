// `pelcor stats` over files of ten million lines: reading, parsing, the figures and the histogram,
// as the command does them. The files (a 5 kHz run at the 100 ns base with a little jitter, in csv
// and in dat) are written once into TMPDIR and removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "pelcor/csv_format.h"
#include "pelcor/dat_format.h"
#include "pelcor/interval_statistics.h"
#include "pelcor/log_reader.h"
#include "stats_command.h"

namespace {

using pelcor::LogData;

constexpr uint64_t kLines = 10'000'000;

std::filesystem::path Scratch(const char* name) {
  return std::filesystem::temp_directory_path() / ("bench_cli_" + std::to_string(::getpid()) + "_" + name);
}

// Intervals of 2000 +- up to 3 ticks (5 kHz at 100 ns), in a fixed pseudo-random order.
uint32_t Ticks(uint64_t i) {
  return 2000 + static_cast<uint32_t>((i * 2654435761u) >> 7) % 7 - 3;
}

const std::string& CsvFile() {
  static const std::string path = [] {
    const std::filesystem::path file = Scratch("10M.csv");
    std::ofstream out(file, std::ios::binary);
    std::string chunk;
    pelcor::CsvRow row;
    out << pelcor::kCsvHeader << "\r\n";
    for (uint64_t i = 1; i <= kLines; ++i) {
      row.index = i;
      row.ticks = Ticks(i);
      row.timer += row.ticks;
      if (i > 1) row.elapsed_ticks += row.ticks;
      pelcor::AppendCsvRow(row, 0, chunk);
      chunk += "\r\n";
      if (chunk.size() > (1u << 20)) {
        out << chunk;
        chunk.clear();
      }
    }
    out << chunk;
    return file.string();
  }();
  return path;
}

const std::string& DatFile() {
  static const std::string path = [] {
    const std::filesystem::path file = Scratch("10M.dat");
    std::ofstream out(file, std::ios::binary);
    out << "Dec-17 2026 01:00:00 AM\r\n"
        << "\x8a\xee\x8f\x80\x83\x5e\x83\x43\x83\x7d\x81\x5b = 100ns\r\n"
        << "\x95\xaa\x8e\xfc\x8a\xed = 1/1\r\n"
        << "\x93\xfc\x97\xcd\x83\x47\x83\x62\x83\x57 = \x97\xa7\x82\xbf\x8f\xe3\x82\xaa\x82\xe8\r\n";
    std::string chunk;
    uint32_t timer = 0;
    for (uint64_t i = 1; i <= kLines; ++i) {
      const uint32_t next = timer + Ticks(i);
      pelcor::AppendDatLine(next, timer, 0, 1, chunk);
      chunk += "\r\n";
      timer = next;
      if (chunk.size() > (1u << 20)) {
        out << chunk;
        chunk.clear();
      }
    }
    out << chunk;
    return file.string();
  }();
  return path;
}

void Stats(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    LogData data;
    std::string error;
    if (pelcor::ReadLogFile(path, &data, &error) != pelcor::ReadStatus::kDone) {
      state.SkipWithError(error.c_str());
      return;
    }
    bool interrupted = false;
    const pelcor::ReadOptions options;
    const pelcor::IntervalPass pass = pelcor::PassOver(path, data, options, &error, &interrupted);
    const std::optional<pelcor::Statistics> figures = pelcor::ComputeStatistics(data.intervals, pass);
    const auto histogram = pelcor::Histogram(data.intervals, 10, data.resolution, pass);
    if (!figures || !histogram) {
      state.SkipWithError(error.c_str());
      return;
    }
    const pelcor::Statistics& stats = *figures;
    std::ostringstream report;
    pelcor::cli::PrintReport(path, data, std::nullopt, stats, *histogram, report);
    if (stats.count != kLines - 1) {
      state.SkipWithError("wrong count");
      return;
    }
    benchmark::DoNotOptimize(report);
  }
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

void BM_StatsCsv10M(benchmark::State& state) {
  Stats(state, CsvFile());
}
void BM_StatsDat10M(benchmark::State& state) {
  Stats(state, DatFile());
}
// Rates by CPU time (the command is single-threaded); the wall time beside it shows what a shared
// machine adds.
BENCHMARK(BM_StatsCsv10M)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StatsDat10M)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;  // scratch files: nothing to do if they are gone already
  std::filesystem::remove(Scratch("10M.csv"), ignored);
  std::filesystem::remove(Scratch("10M.dat"), ignored);
  return 0;
}
