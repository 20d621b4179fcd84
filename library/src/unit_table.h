// The library's unit table and its transfer routines (internal to PELCORIO).
//
// The kit files and unfiles units from its own threads under the table lock, while the exported
// functions read the slots without it; every field read without the lock is therefore an atomic
// word, so a reader sees either the old or the new value and never a torn one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "pelcorio.h"
#include "wdapi1021.h"

namespace pelcorio {

// A unit reports its ID as one byte; IDs 16 and up have no slot.
inline constexpr int kSlotCount = PELCOR_UNIT_IDS;

struct UnitSlot {
  std::atomic<uint32_t> opened{0};   // 1 while a unit is filed here
  std::atomic<WduDevice> device{0};  // the unit filed last; stays when `opened` is cleared
};

struct UnitTable {
  std::array<UnitSlot, kSlotCount> slots;
  std::atomic<OsMutex> lock{0};
};

extern UnitTable g_unit_table;
// Touched by the caller's thread only (Pelcor_Load, Pelcor_Unload and the exported functions).
extern WduDriver g_driver;

// The slot of a unit that a channel function may talk to, or null. While no driver connection is
// open the slots keep their last state, but their devices are gone: they count as empty then.
const UnitSlot* FindFiledUnit(int16_t unit_id);

// One transfer each; the kit's status comes back unchanged, nothing is retried.
uint32_t WriteCommand(const UnitSlot& slot, uint8_t* buffer, uint32_t length);
// `transferred` (may be null) receives the count of bytes that arrived.
uint32_t ReadReply(const UnitSlot& slot, uint8_t* buffer, uint32_t length, uint32_t* transferred = nullptr);

// 0 with the unit's ID in *unit_id, or 1 when either transfer failed.
uint16_t QueryUnitId(const UnitSlot& slot, uint8_t* unit_id);

int32_t OnUnitAttach(WduDevice device, const WduDeviceInfo* info, void* context);
void OnUnitDetach(WduDevice device, void* context);

// Ends the open driver connection and frees the table lock; does nothing when none is open.
void CloseConnection();

}  // namespace pelcorio
