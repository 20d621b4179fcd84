// Cost of one capture in the live statistics (figures, histogram, trend and the sums of the four
// deviations), by the cap on the deviations' m: the panel feeds every capture of every running
// channel through it on the GUI thread.
#include "pelcor/capture_statistics.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

void BM_CaptureStatisticsAdd(benchmark::State& state) {
  const int max_octave = static_cast<int>(state.range(0));
  std::mt19937 random(11);
  std::uniform_int_distribution<uint32_t> jitter(0, 20);
  std::vector<pelcor::Capture> captures(1 << 16);
  uint32_t timer = 0;
  for (pelcor::Capture& capture : captures) {
    timer += 990 + jitter(random);  // about 10 kHz at 100 ns ticks
    capture = pelcor::Capture{timer, false};
  }
  pelcor::CaptureStatistics statistics(max_octave);
  std::size_t i = 0;
  for (auto _ : state) {
    statistics.Add(captures[i]);
    i = (i + 1) & (captures.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_CaptureStatisticsAdd)->ArgName("max_octave")->Arg(8)->Arg(12)->Arg(16)->Arg(20);
