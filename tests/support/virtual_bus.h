// The kit's virtual bus for a test or a benchmark: every suite that plugs virtual units sets it up
// and ends it through this one class.
#pragma once

#include <array>

#include "wdapi1021_virtual.h"

namespace pelcor::testing {

// A unit with this ID whose three channels see inputs of these frequencies (Hz; 0: no input).
inline wdapi::virt::UnitConfig VirtualUnit(int unit_id, std::array<double, 3> input_hz) {
  wdapi::virt::UnitConfig config;
  config.unit_id = unit_id;
  config.input_hz = input_hz;
  return config;
}

// While it lives, the kit serves the virtual backend with no unit plugged at the start; on the
// manual clock, virtual time stands until the test moves it (AdvanceClock, SetClock). At the end
// every unit is unplugged and the clock runs again. Close the driver connection (WDU_Uninit,
// Pelcor_Unload) before it ends.
class VirtualBus {
 public:
  enum Clock { kRunningClock, kManualClock };

  explicit VirtualBus(Clock clock) : manual_(clock == kManualClock) {
    wdapi::virt::UnplugAll();
    wdapi::virt::UseVirtualBackend(true);
    if (manual_) wdapi::virt::UseManualClock(true);
  }
  ~VirtualBus() {
    wdapi::virt::UnplugAll();
    if (manual_) wdapi::virt::UseManualClock(false);
  }
  VirtualBus(const VirtualBus&) = delete;
  VirtualBus& operator=(const VirtualBus&) = delete;

 private:
  bool manual_;
};

}  // namespace pelcor::testing
