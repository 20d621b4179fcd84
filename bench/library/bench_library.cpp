// PELCORIO's cost over the kit: a full-FIFO read of 512 entries through the library, the same
// three command/reply pairs made straight on the kit, and the presence poll.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "pelcor_config.h"
#include "pelcorio.h"
#include "virtual_bus.h"
#include "wdapi1021.h"
#include "wdapi1021_virtual.h"

namespace {

namespace virt = wdapi::virt;

constexpr int16_t kUnitId = 0;
constexpr uint64_t kRefillNs = 1'000'000;  // 1 ms of a 1 MHz input: far more than 512 captures

virt::UnitConfig BenchUnit() {
  return pelcor::testing::VirtualUnit(kUnitId, {1e6, 0, 0});
}

template <class Done>
bool WaitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A virtual unit on the manual clock, filed by the library, its Ch1 capturing at the 100 ns base.
class LibraryUnit {
 public:
  explicit LibraryUnit(benchmark::State& state) : state_(state) {
    virt::PlugUnit(BenchUnit());
    Pelcor_Load();
    if (!WaitFor([] { return Pelcor_Chk(kUnitId) == PELCOR_OK; })) {
      state.SkipWithError("the unit was not filed");
    } else if (Pelcor_Counter_Start(kUnitId, 0, 0, 0, 0) != PELCOR_OK) {
      state.SkipWithError("start failed");
    }
  }
  ~LibraryUnit() { Pelcor_Unload(); }
  bool ok() const { return !state_.error_occurred(); }

 private:
  pelcor::testing::VirtualBus bus_{pelcor::testing::VirtualBus::kManualClock};
  benchmark::State& state_;
};

void BM_PelcorFifoRead512(benchmark::State& state) {
  LibraryUnit unit(state);
  std::array<int32_t, 512> high{}, low{};
  while (unit.ok() && state.KeepRunning()) {
    state.PauseTiming();
    virt::AdvanceClock(kRefillNs);
    state.ResumeTiming();
    int16_t count = 512;
    if (Pelcor_Fifo_Read(kUnitId, 0, &count, high.data(), low.data()) != PELCOR_OK || count != 512) {
      state.SkipWithError("the read did not deliver 512 entries");
      break;
    }
    benchmark::DoNotOptimize(high.data());
    benchmark::DoNotOptimize(low.data());
  }
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_PelcorFifoRead512);

// The same work without the library: its own connection, the unit's handle taken at attach.
std::atomic<WduDevice> g_device{0};

int32_t RememberDevice(WduDevice device, const WduDeviceInfo*, void*) {
  g_device = device;
  return 1;
}

void BM_KitOnlyFifoRead512(benchmark::State& state) {
  const pelcor::testing::VirtualBus bus(pelcor::testing::VirtualBus::kManualClock);
  virt::PlugUnit(BenchUnit());
  g_device = 0;
  WduDriver driver = 0;
  const WduMatch match{PELCOR_VENDOR_ID, PELCOR_PRODUCT_ID, 0, 0, {0, 0}};
  const WduEventTable events{RememberDevice, nullptr, nullptr, nullptr};
  if (WDU_Init(&driver, &match, 1, &events, WDU_INIT_REPORT_PRESENT) != WDU_OK ||
      !WaitFor([] { return g_device.load() != 0; })) {
    state.SkipWithError("no connection to the unit");
  }
  const WduDevice device = g_device;
  uint8_t setup[8] = {};
  uint32_t moved = 0;
  std::array<uint8_t, 1004> buffer{};
  auto exchange = [&](uint32_t length_out, uint32_t length_in) {
    return WDU_Transfer(device, 0x02, WDU_DIR_WRITE, 0, buffer.data(), length_out, &moved, setup, 30000) ==
               WDU_OK &&
           WDU_Transfer(device, 0x83, WDU_DIR_READ, 0, buffer.data(), length_in, &moved, setup, 30000) ==
               WDU_OK;
  };
  buffer = {0x10, 0x01, 0x00, 0x00, 0x00};
  if (!state.error_occurred() && !exchange(5, 1)) state.SkipWithError("start failed");

  while (!state.error_occurred() && state.KeepRunning()) {
    state.PauseTiming();
    virt::AdvanceClock(kRefillNs);
    state.ResumeTiming();
    for (const uint8_t n : {uint8_t{250}, uint8_t{250}, uint8_t{12}}) {
      buffer[0] = 0x50;
      buffer[1] = 0x01;
      buffer[2] = n;
      if (!exchange(3, 4 + 4 * uint32_t{n}) || buffer[1] != n) {
        state.SkipWithError("a pass failed");
        break;
      }
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * 512);
  if (driver != 0) (void)WDU_Uninit(driver);  // the benchmark ends either way
}
BENCHMARK(BM_KitOnlyFifoRead512);

void BM_PelcorChk(benchmark::State& state) {
  LibraryUnit unit(state);
  while (unit.ok() && state.KeepRunning()) benchmark::DoNotOptimize(Pelcor_Chk(kUnitId));
}
BENCHMARK(BM_PelcorChk);

}  // namespace

BENCHMARK_MAIN();
