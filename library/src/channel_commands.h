// Decoding of the unit's replies to the channel commands (internal to PELCORIO; pure, so that
// every reply the unit may send can be tested without one).
#pragma once

#include <cstdint>

#include "unit_protocol.h"

namespace pelcorio {

// The FIFO count reply: a 10-bit count, bits 9..8 in byte 0 (its upper six bits are noise), bits
// 7..0 in byte 1. The unit may report up to 1023; its FIFO cannot hold more than 512.
constexpr int16_t DecodeFifoCount(uint8_t byte0, uint8_t byte1) {
  const int value = (byte0 & 0x03) * 256 + byte1;
  return static_cast<int16_t>(value > kFifoDepth ? kFifoDepth : value);
}

// How many entries of a FIFO read reply may be stored: the count byte `m` says how many the unit
// sent, but never more than the `n` asked for (the caller's arrays have room for those only), and
// never more than actually arrived in `transferred` bytes, so that stale buffer bytes never pass
// for captures.
constexpr uint32_t EntriesToStore(uint8_t m, uint32_t n, uint32_t transferred) {
  const uint32_t arrived =
      transferred >= kReadReplyHeader ? (transferred - kReadReplyHeader) / kBytesPerEntry : 0;
  uint32_t taken = m < n ? m : n;
  if (arrived < taken) taken = arrived;
  return taken;
}

}  // namespace pelcorio
