// The driver connection, the table of units by unit ID, and the two transfer routines on which
// every command rides.
#include "unit_table.h"

#include "pelcorio.h"
#include "unit_protocol.h"

namespace pelcorio {

UnitTable g_unit_table;
WduDriver g_driver = 0;

namespace {

uint32_t Transfer(const UnitSlot& slot, uint32_t pipe, uint32_t direction, uint8_t* buffer, uint32_t length,
                  uint32_t* transferred) {
  // Bulk pipes ignore the setup packet; the kit's call still takes one, and nothing in it counts.
  uint8_t setup_packet[8] = {};
  uint32_t moved = 0;
  const uint32_t status = WDU_Transfer(slot.device.load(std::memory_order_acquire), pipe, direction, 0,
                                       buffer, length, &moved, setup_packet, kTransferTimeoutMs);
  if (transferred != nullptr) *transferred = moved;
  return status;
}

}  // namespace

const UnitSlot* FindFiledUnit(int16_t unit_id) {
  if (g_driver == 0) return nullptr;
  const UnitSlot& slot = g_unit_table.slots[static_cast<std::size_t>(unit_id)];
  return slot.opened.load(std::memory_order_acquire) != 0 ? &slot : nullptr;
}

uint32_t WriteCommand(const UnitSlot& slot, uint8_t* buffer, uint32_t length) {
  return Transfer(slot, kPipeCommand, WDU_DIR_WRITE, buffer, length, nullptr);
}

uint32_t ReadReply(const UnitSlot& slot, uint8_t* buffer, uint32_t length, uint32_t* transferred) {
  return Transfer(slot, kPipeReply, WDU_DIR_READ, buffer, length, transferred);
}

uint16_t QueryUnitId(const UnitSlot& slot, uint8_t* unit_id) {
  uint8_t byte = kCmdUnitId;
  if (WriteCommand(slot, &byte, 1) != WDU_OK) return 1;
  if (ReadReply(slot, &byte, 1) != WDU_OK) return 1;
  *unit_id = byte;
  return 0;
}

int32_t OnUnitAttach(WduDevice device, const WduDeviceInfo* /*info*/, void* /*context*/) {
  (void)WDU_ResetPipe(device, kPipeAux);  // a stale halt there must not survive a replug; best effort

  // The query talks only to the new device, before any lock is held: it may wait 2 x 30 s.
  UnitSlot probe;
  probe.device.store(device, std::memory_order_relaxed);
  uint8_t unit_id = 0;
  if (QueryUnitId(probe, &unit_id) != 0) return 0;
  if (unit_id >= kSlotCount) return 0;  // no slot for it; rejecting it keeps the table untouched

  const OsMutex lock = g_unit_table.lock.load(std::memory_order_acquire);
  OsMutexLock(lock);
  UnitSlot& slot = g_unit_table.slots[unit_id];
  // The device first: a reader that sees `opened` must find this unit's handle, not the last one.
  slot.device.store(device, std::memory_order_release);
  slot.opened.store(1, std::memory_order_release);
  OsMutexUnlock(lock);
  return 1;
}

void OnUnitDetach(WduDevice device, void* /*context*/) {
  const OsMutex lock = g_unit_table.lock.load(std::memory_order_acquire);
  OsMutexLock(lock);
  // Only the device that owns a slot empties it: a unit with the same ID attached later stays.
  for (UnitSlot& slot : g_unit_table.slots) {
    if (slot.opened.load(std::memory_order_relaxed) != 0 &&
        slot.device.load(std::memory_order_relaxed) == device) {
      slot.opened.store(0, std::memory_order_release);
    }
  }
  OsMutexUnlock(lock);
}

void CloseConnection() {
  if (g_driver == 0) return;
  (void)WDU_Uninit(g_driver);  // nothing to do about a failure: the connection is given up either way
  g_driver = 0;
  // WDU_Uninit has waited for the last handler, so nobody holds or takes the lock any more.
  OsMutexClose(g_unit_table.lock.exchange(0, std::memory_order_acq_rel));
}

}  // namespace pelcorio

using namespace pelcorio;

extern "C" {

PELCORIO_API void Pelcor_Load(void) {
  // A connection left open by an earlier Pelcor_Load would keep the kit from opening a new one,
  // and its lock would be lost when the table is cleared below.
  CloseConnection();
  // No handler can run yet: the kit reports units only from WDU_Init on.
  for (UnitSlot& slot : g_unit_table.slots) {
    slot.opened.store(0, std::memory_order_relaxed);
    slot.device.store(0, std::memory_order_relaxed);
  }
  g_unit_table.lock.store(0, std::memory_order_relaxed);
  g_driver = 0;

  OsMutex lock = 0;
  if (OsMutexCreate(&lock) != WDU_OK) return;
  g_unit_table.lock.store(lock, std::memory_order_release);

  const WduMatch match{kVendorId, kProductId, 0, 0, {0, 0}};
  const WduEventTable events{OnUnitAttach, OnUnitDetach, nullptr, nullptr};
  if (WDU_Init(&g_driver, &match, 1, &events, WDU_INIT_REPORT_PRESENT) != WDU_OK) {
    g_driver = 0;
    OsMutexClose(lock);
    g_unit_table.lock.store(0, std::memory_order_release);
  }
}

PELCORIO_API void Pelcor_Unload(void) {
  CloseConnection();
}

PELCORIO_API PelcorResult Pelcor_Chk(int16_t unit_id) {
  if (g_driver == 0) return PELCOR_NO_DRIVER;
  if (unit_id < 0 || unit_id >= kSlotCount) return PELCOR_BAD_PARAMETER;
  return g_unit_table.slots[static_cast<std::size_t>(unit_id)].opened.load(std::memory_order_acquire) != 0
             ? PELCOR_OK
             : PELCOR_NO_UNIT;
}

}  // extern "C"
