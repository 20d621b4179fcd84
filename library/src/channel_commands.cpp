// The four channel commands: start, stop, FIFO count, FIFO read. Each tests its arguments in one
// fixed order (unit ID, channel, further parameters, presence) and sends nothing before all pass.
#include "channel_commands.h"

#include <array>

#include "pelcorio.h"
#include "unit_table.h"

namespace pelcorio {
namespace {

constexpr int kChannelUnitIds = PELCOR_CHANNEL_UNIT_IDS;

constexpr std::size_t kReadBufferSize = kReadReplyHeader + kBytesPerEntry * kMaxEntriesPerRead;

// Parameters arrive as signed bytes: 0x80 and up are negative and so out of range.
constexpr bool IndexOutOfRange(int value, int count) {
  return value < 0 || value >= count;
}

constexpr uint8_t WireChannel(int8_t channel) {
  return static_cast<uint8_t>(channel + 1);
}

// One command and its reply; 9 at the first transfer that fails.
PelcorResult Exchange(const UnitSlot& slot, uint8_t* command, uint32_t command_length, uint8_t* reply,
                      uint32_t reply_length) {
  if (WriteCommand(slot, command, command_length) != WDU_OK) return PELCOR_USB_ERROR;
  if (ReadReply(slot, reply, reply_length) != WDU_OK) return PELCOR_USB_ERROR;
  return PELCOR_OK;
}

}  // namespace
}  // namespace pelcorio

using namespace pelcorio;

extern "C" {

PELCORIO_API PelcorResult Pelcor_Counter_Start(int16_t unit_id, int8_t channel, int8_t edge, int8_t divider,
                                               int8_t base_timer) {
  if (IndexOutOfRange(unit_id, kChannelUnitIds)) return PELCOR_BAD_UNIT_ID;
  if (IndexOutOfRange(channel, kChannelCount)) return PELCOR_BAD_PARAMETER;
  if (IndexOutOfRange(edge, kEdgeCount)) return PELCOR_BAD_PARAMETER;
  if (IndexOutOfRange(divider, kDividerCount)) return PELCOR_BAD_PARAMETER;
  if (IndexOutOfRange(base_timer, kBaseTimerCount)) return PELCOR_BAD_PARAMETER;
  const UnitSlot* slot = FindFiledUnit(unit_id);
  if (slot == nullptr) return PELCOR_NO_UNIT;

  std::array<uint8_t, 5> command{kCmdStart, WireChannel(channel), static_cast<uint8_t>(edge),
                                 static_cast<uint8_t>(divider), static_cast<uint8_t>(base_timer)};
  uint8_t reply = 0;  // an acknowledgement; its content carries nothing
  return Exchange(*slot, command.data(), command.size(), &reply, 1);
}

PELCORIO_API PelcorResult Pelcor_Counter_Stop(int16_t unit_id, int8_t channel) {
  if (IndexOutOfRange(unit_id, kChannelUnitIds)) return PELCOR_BAD_UNIT_ID;
  if (IndexOutOfRange(channel, kChannelCount)) return PELCOR_BAD_PARAMETER;
  const UnitSlot* slot = FindFiledUnit(unit_id);
  if (slot == nullptr) return PELCOR_NO_UNIT;

  std::array<uint8_t, 2> command{kCmdStop, WireChannel(channel)};
  uint8_t reply = 0;
  return Exchange(*slot, command.data(), command.size(), &reply, 1);
}

PELCORIO_API PelcorResult Pelcor_Fifo_Cnt(int16_t unit_id, int8_t channel, int16_t* count) {
  if (IndexOutOfRange(unit_id, kChannelUnitIds)) return PELCOR_BAD_UNIT_ID;
  if (IndexOutOfRange(channel, kChannelCount)) return PELCOR_BAD_PARAMETER;
  if (count == nullptr) return PELCOR_BAD_PARAMETER;
  const UnitSlot* slot = FindFiledUnit(unit_id);
  if (slot == nullptr) return PELCOR_NO_UNIT;

  std::array<uint8_t, 2> command{kCmdFifoCount, WireChannel(channel)};
  std::array<uint8_t, 2> reply{};
  const PelcorResult result = Exchange(*slot, command.data(), command.size(), reply.data(), reply.size());
  if (result != PELCOR_OK) return result;
  *count = DecodeFifoCount(reply[0], reply[1]);
  return PELCOR_OK;
}

PELCORIO_API PelcorResult Pelcor_Fifo_Read(int16_t unit_id, int8_t channel, int16_t* count, int32_t* high,
                                           int32_t* low) {
  if (IndexOutOfRange(unit_id, kChannelUnitIds)) return PELCOR_BAD_UNIT_ID;
  if (IndexOutOfRange(channel, kChannelCount)) return PELCOR_BAD_PARAMETER;
  if (count == nullptr || high == nullptr || low == nullptr) return PELCOR_BAD_PARAMETER;
  const int wanted = *count;
  if (wanted < 1 || wanted > kFifoDepth) return PELCOR_BAD_PARAMETER;
  const UnitSlot* slot = FindFiledUnit(unit_id);
  if (slot == nullptr) return PELCOR_NO_UNIT;

  // Command and reply share the buffer: the command is sent before the reply overwrites it.
  std::array<uint8_t, kReadBufferSize> buffer;
  int total = 0;
  for (;;) {
    const int left = wanted - total;
    const uint32_t n = static_cast<uint32_t>(left < kMaxEntriesPerRead ? left : kMaxEntriesPerRead);
    buffer[0] = kCmdFifoRead;
    buffer[1] = WireChannel(channel);
    buffer[2] = static_cast<uint8_t>(n);
    if (WriteCommand(*slot, buffer.data(), 3) != WDU_OK) return PELCOR_USB_ERROR;
    uint32_t transferred = 0;
    if (ReadReply(*slot, buffer.data(), kReadReplyHeader + kBytesPerEntry * n, &transferred) != WDU_OK) {
      return PELCOR_USB_ERROR;
    }

    const uint32_t taken = EntriesToStore(buffer[1], n, transferred);
    const uint8_t* entry = buffer.data() + kReadReplyHeader;
    for (uint32_t i = 0; i < taken; ++i, entry += kBytesPerEntry) {
      high[total] = entry[0] * 256 + entry[1];
      low[total] = entry[2] * 256 + entry[3];
      ++total;
    }
    // Fewer than asked for (the FIFO ran dry, or the reply was cut short): nothing more waits.
    if (taken < n || total >= wanted) break;
  }
  *count = static_cast<int16_t>(total);
  return PELCOR_OK;
}

}  // extern "C"
