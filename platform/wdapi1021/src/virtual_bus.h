// Inside of the virtual bus, shared by the kit core and the virtual backend. The control side for
// tests is wdapi1021_virtual.h.
#pragma once

#include <cstdint>
#include <memory>

#include "wdapi1021_virtual.h"

namespace wdapi::virt {

// True when WDU_Init is to be served by the virtual bus: PELCOR_VIRTUAL_UNITS holds more than
// blanks, or UseVirtualBackend(true) was called.
bool VirtualBackendWanted();

// What the virtual backend hears from the bus. Both calls come with the bus lock held, so that a
// unit is reported exactly once however plugs race with Listen; they must not call into the bus.
class BusListener {
 public:
  virtual ~BusListener() = default;
  virtual void UnitPlugged(UnitKey key) = 0;
  virtual void UnitUnplugged(UnitKey key) = 0;
};

// Registers the listener (one at a time; false when another one is registered). Reads
// PELCOR_VIRTUAL_LATENCY_US, plugs the PELCOR_VIRTUAL_UNITS population (and says so on standard
// error) the first time it finds units named there, and reports the units plugged now when
// report_present.
bool Listen(BusListener& listener, bool report_present);
// After it returns the listener hears nothing more.
void StopListening(BusListener& listener);

// A unit as the bus holds it; stays valid (but reports WDU_E_NO_DEVICE) after it is unplugged.
struct PluggedUnit;
std::shared_ptr<PluggedUnit> FindUnit(UnitKey key);
// One transfer between the host and the unit, at the bus clock's "now", with the unit's pending
// faults applied and recorded when recording is on. Never sleeps. Arguments as the core checked
// them for Device::Transfer (backend.h); `transferred` is never null.
uint32_t UnitTransfer(PluggedUnit& unit, uint32_t pipe, bool read, uint8_t* buffer, uint32_t length,
                      uint32_t* transferred);
uint32_t UnitResetPipe(PluggedUnit& unit, uint32_t pipe);
// PELCOR_VIRTUAL_LATENCY_US as read at the last WDU_Init: 0 when unset or malformed, at most
// kMaxLatencyUs.
uint64_t TransferLatencyUs();
// On the manual clock a transfer's latency passes in virtual time: advances the clock by it and
// returns true. On the steady clock returns false, and the caller waits it out.
bool PassLatencyOnManualClock(uint64_t latency_us);
// Vendor and product of every virtual unit (unit_facts.h).
WduDeviceInfo UnitDeviceInfo();

}  // namespace wdapi::virt
