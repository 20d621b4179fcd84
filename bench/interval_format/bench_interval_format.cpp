// Cost of one interval text per display mode: the hand-written formatter (into a caller's buffer and
// as a std::string) next to a plain double-and-snprintf rendering of the same texts.
#include "alloc_counter.h"
#include "pelcor/interval_format.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using pelcor::Fixed4;

constexpr int kBaseTimer = 0;  // 100 ns ticks
constexpr std::size_t kPairCount = 4096;

struct CapturePair {
  uint32_t current;
  uint32_t previous;
};

// Consecutive captures of one channel, 10 us to 10 s apart (log-uniform), wrapping like the timer.
const std::vector<CapturePair>& Captures() {
  static const std::vector<CapturePair> pairs = [] {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> log_ticks(std::log(100.0), std::log(100000000.0));
    std::vector<CapturePair> result;
    uint32_t capture = static_cast<uint32_t>(rng());
    for (std::size_t i = 0; i < kPairCount; ++i) {
      const auto ticks = static_cast<uint32_t>(std::exp(log_ticks(rng)));
      const uint32_t next = capture + ticks;  // wraps modulo 2^32
      result.push_back({next, capture});
      capture = next;
    }
    return result;
  }();
  return pairs;
}

// The straightforward rendering: the interval as a double, then printf patterns.
std::size_t SnprintfInterval(uint32_t current, uint32_t previous, int base_timer_index, int display_mode,
                             char* out, std::size_t size) {
  static constexpr double kDivisor[4] = {10000.0, 1000.0, 100.0, 10.0};
  const double difference = current >= previous ? static_cast<double>(current - previous)
                                                : static_cast<double>(current) + 4294967296.0 - previous;
  const double ms = base_timer_index >= 0 && base_timer_index <= 3
                        ? difference / kDivisor[static_cast<std::size_t>(base_timer_index)]
                        : difference;
  int length = 0;
  switch (display_mode) {
    case 1: {
      const double hours = std::trunc(ms / 3600000.0);
      const double rest = ms - hours * 3600000.0;
      const double minutes = std::trunc(rest / 60000.0);
      const double seconds = (rest - minutes * 60000.0) / 1000.0;
      length = std::snprintf(out, size, "%.0f時間%.0f分%.7f秒", hours, minutes, seconds);
      break;
    }
    case 2:
      length = std::snprintf(out, size, "%.7f s", ms / 1000.0);
      break;
    case 3:
      length = std::snprintf(out, size, "%.4f ms", ms);
      break;
    default:
      length = std::snprintf(out, size, "%.1f μs", ms * 1000.0);
      break;
  }
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

void ReportPerCall(benchmark::State& state, std::size_t allocations) {
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_FormatIntoBuffer(benchmark::State& state) {
  const auto mode = static_cast<int>(state.range(0));
  const auto& pairs = Captures();
  char out[pelcor::kMaxIntervalText];
  std::size_t i = 0;
  const std::size_t before = AllocationCount();
  for (auto _ : state) {
    const CapturePair& p = pairs[i++ % kPairCount];
    const std::size_t length = pelcor::FormatInterval(Fixed4::FromInt(p.current), Fixed4::FromInt(p.previous),
                                                      kBaseTimer, mode, ".", out);
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
  ReportPerCall(state, AllocationCount() - before);
}

void BM_FormatToString(benchmark::State& state) {
  const auto mode = static_cast<int>(state.range(0));
  const auto& pairs = Captures();
  std::size_t i = 0;
  const std::size_t before = AllocationCount();
  for (auto _ : state) {
    const CapturePair& p = pairs[i++ % kPairCount];
    char out[pelcor::kMaxIntervalText];
    std::string text(out, pelcor::FormatInterval(Fixed4::FromInt(p.current), Fixed4::FromInt(p.previous),
                                                 kBaseTimer, mode, ".", out));
    benchmark::DoNotOptimize(text);
  }
  ReportPerCall(state, AllocationCount() - before);
}

void BM_Snprintf(benchmark::State& state) {
  const auto mode = static_cast<int>(state.range(0));
  const auto& pairs = Captures();
  char out[pelcor::kMaxIntervalText];
  std::size_t i = 0;
  const std::size_t before = AllocationCount();
  for (auto _ : state) {
    const CapturePair& p = pairs[i++ % kPairCount];
    const std::size_t length = SnprintfInterval(p.current, p.previous, kBaseTimer, mode, out, sizeof out);
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
  ReportPerCall(state, AllocationCount() - before);
}

BENCHMARK(BM_FormatIntoBuffer)->ArgName("mode")->DenseRange(1, 4);
BENCHMARK(BM_FormatToString)->ArgName("mode")->DenseRange(1, 4);
BENCHMARK(BM_Snprintf)->ArgName("mode")->DenseRange(1, 4);

// The comparison only means something if both sides write the same texts.
bool SameTexts() {
  char ours[pelcor::kMaxIntervalText];
  char theirs[pelcor::kMaxIntervalText];
  for (int mode = 1; mode <= 4; ++mode) {
    for (const CapturePair& p : Captures()) {
      const std::size_t a = pelcor::FormatInterval(Fixed4::FromInt(p.current), Fixed4::FromInt(p.previous),
                                                   kBaseTimer, mode, ".", ours);
      const std::size_t b = SnprintfInterval(p.current, p.previous, kBaseTimer, mode, theirs, sizeof theirs);
      if (std::string_view(ours, a) != std::string_view(theirs, b)) {
        std::fprintf(stderr, "texts differ, mode %d: '%.*s' vs '%.*s'\n", mode, static_cast<int>(a), ours,
                     static_cast<int>(b), theirs);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!SameTexts()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
