// Cost of one csv row as `pelcor log --format csv` writes it (a row per capture: at 12 channels ×
// 80 kHz that is almost a million rows a second), for each base timer's number of decimals.
#include "pelcor/csv_format.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

void BM_CsvRow(benchmark::State& state) {
  const int base_timer = static_cast<int>(state.range(0));
  std::mt19937 random(7);
  std::uniform_int_distribution<uint32_t> ticks(1, 5'000'000);
  std::vector<pelcor::CsvRow> rows(4096);
  uint32_t timer = 0;
  uint64_t elapsed = 0;
  uint64_t index = 1;
  for (pelcor::CsvRow& row : rows) {
    const uint32_t interval = ticks(random);
    timer += interval;
    elapsed += interval;
    row = pelcor::CsvRow{index++, timer, interval, elapsed, index % 1000 == 0};
  }
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    pelcor::AppendCsvRow(rows[i], base_timer, out);
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % rows.size();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_CsvRow)->ArgName("base_timer")->DenseRange(0, 4);
