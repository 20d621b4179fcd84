// The virtual bus's hooks for the Python tests, as C functions that ctypes can call. Linked against
// the same kit as PELCORIO, so that the units it plugs and pulls are the ones the recorder sees.
#include <cstdint>

#include "wdapi1021_virtual.h"

namespace virt = wdapi::virt;

namespace {
constexpr uint32_t kCommandPipe = 0x02;  // bulk OUT: the unit's commands
}

extern "C" {

// Plugs a unit with the given inputs (Hz of Ch1..Ch3); returns its key.
__attribute__((visibility("default"))) uint32_t VirtualBus_Plug(int unit_id, double hz1, double hz2,
                                                                double hz3) {
  return virt::PlugUnit(virt::UnitConfig{unit_id, {hz1, hz2, hz3}});
}

// Pulls it out; 1 when it was plugged.
__attribute__((visibility("default"))) int VirtualBus_Unplug(uint32_t key) {
  return virt::UnplugUnit(key) ? 1 : 0;
}

// The unit's next command fails on the bus as a broken transfer does; 1 when the unit is plugged.
__attribute__((visibility("default"))) int VirtualBus_FailNextCommand(uint32_t key) {
  return virt::InjectFault(key, kCommandPipe, virt::Fault{virt::FaultKind::kFail, 0}) ? 1 : 0;
}

}  // extern "C"
