// The PELCOR-Z unit as the kit meets it on the bus: its identifiers and its three pipes. The kit
// core refuses every other pipe; the virtual bus gives its units these identifiers.
#pragma once

#include <cstdint>

#include "pelcor_config.h"

namespace wdapi::unit {

inline constexpr uint16_t kVendorId = PELCOR_VENDOR_ID;
inline constexpr uint16_t kProductId = PELCOR_PRODUCT_ID;
inline constexpr uint8_t kDeviceClass = 0x00;     // class given per interface
inline constexpr uint8_t kInterfaceClass = 0xFF;  // vendor specific

inline constexpr uint32_t kPipeCommand = 0x02;  // bulk OUT, endpoint 2: commands
inline constexpr uint32_t kPipeReply = 0x83;    // bulk IN, endpoint 3: replies
inline constexpr uint32_t kPipeAux = 0x81;      // IN, endpoint 1: reset at attach; the unit sends nothing

constexpr bool IsUnitPipe(uint32_t pipe) {
  return pipe == kPipeCommand || pipe == kPipeReply || pipe == kPipeAux;
}

// Bit 7 of a pipe number is its direction, as in a USB endpoint address: set for unit to host.
constexpr bool IsInPipe(uint32_t pipe) {
  return (pipe & 0x80) != 0;
}

}  // namespace wdapi::unit
