// The PELCOR-Z unit's protocol as the library speaks it: identifiers, pipes, command codes and the
// FIFO's sizes (internal to PELCORIO). The kit's virtual unit keeps its own copy of these facts on
// purpose, as a unit's firmware would: each side then checks the other.
#pragma once

#include <cstdint>

#include "pelcor_config.h"
#include "pelcorio.h"

namespace pelcorio {

inline constexpr uint16_t kVendorId = PELCOR_VENDOR_ID;
inline constexpr uint16_t kProductId = PELCOR_PRODUCT_ID;

inline constexpr uint32_t kPipeCommand = 0x02;  // bulk OUT, endpoint 2: every command
inline constexpr uint32_t kPipeReply = 0x83;    // bulk IN, endpoint 3: every reply
inline constexpr uint32_t kPipeAux = 0x81;      // IN, endpoint 1: reset at attach, never read
inline constexpr uint32_t kTransferTimeoutMs = 30000;

// Byte 0 of each command; byte 1 of a channel command is the channel + 1.
inline constexpr uint8_t kCmdStart = 0x10;      // channel, edge, divider, base timer; 1-byte reply
inline constexpr uint8_t kCmdStop = 0x20;       // channel; 1-byte reply
inline constexpr uint8_t kCmdFifoCount = 0x40;  // channel; 2-byte reply
inline constexpr uint8_t kCmdFifoRead = 0x50;   // channel, n; reply of 4 + 4 n bytes
inline constexpr uint8_t kCmdUnitId = 0xF0;     // no arguments; 1-byte reply

inline constexpr int kChannelCount = PELCOR_CHANNELS_PER_UNIT;
inline constexpr int kEdgeCount = PELCOR_EDGES;
inline constexpr int kDividerCount = PELCOR_DIVIDERS;
inline constexpr int kBaseTimerCount = PELCOR_BASE_TIMERS;

inline constexpr int kFifoDepth = PELCOR_FIFO_DEPTH;
// One pass; keeps a reply within 4 + 4 x 250 = 1004 bytes.
inline constexpr int kMaxEntriesPerRead = PELCOR_MAX_ENTRIES_PER_READ;
inline constexpr uint32_t kReadReplyHeader = 4;
inline constexpr uint32_t kBytesPerEntry = 4;

}  // namespace pelcorio
