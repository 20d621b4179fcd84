// The PELCOR-Z unit's firmware side of the protocol, as a plain device model: it parses the same
// command bytes a real unit gets, keeps per-channel state and a 512-entry FIFO, and computes every
// capture from exact integer time. Used by the virtual backend and by the USB tests' emulated device.
//
// Time: the model is given "now" in nanoseconds since its epoch by its owner. Input pulse k (k >= 1)
// of a channel comes k periods after the epoch, the period being 1e9 / f rounded to whole
// nanoseconds; its rising edge is at k*P and its falling edge at k*P + P/2. A late input (a delay D
// above 0) begins anew at every start instead: its pulse k comes at s + D + k*P, s the start's time.
// A capture is the number of whole base periods since the epoch, modulo 2^32. With divider 1/d the channel
// captures every d-th selected edge after its start.
//
// Thread-safety: none; the owner serialises calls.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace wdapi::virt {

// Command codes of the unit (byte 0 of every command on pipe 0x02).
inline constexpr uint8_t kCmdStart = 0x10;
inline constexpr uint8_t kCmdStop = 0x20;
inline constexpr uint8_t kCmdFifoCount = 0x40;
inline constexpr uint8_t kCmdFifoRead = 0x50;
inline constexpr uint8_t kCmdUnitId = 0xF0;

class VirtualUnit {
 public:
  static constexpr int kChannels = 3;
  static constexpr int kFifoDepth = 512;
  static constexpr int kMaxReadEntries = 250;

  VirtualUnit(uint8_t unit_id, std::array<double, kChannels> input_hz,
              std::array<uint64_t, kChannels> input_delay_ns = {});

  // A command arrives on pipe 0x02 at time `now_ns`. The reply (possibly empty for an unknown
  // command) is queued for the next read on pipe 0x83, replacing any unread reply.
  void Command(std::span<const uint8_t> bytes, uint64_t now_ns);
  // The queued reply, if any; taking it empties the queue.
  bool HasReply() const { return has_reply_; }
  std::vector<uint8_t> TakeReply();

  struct ChannelView {
    bool running;
    int edge, divider, base_timer;
    int fifo_count;
    uint64_t dropped;
  };
  ChannelView View(int channel, uint64_t now_ns);

  uint8_t unit_id() const { return unit_id_; }

 private:
  struct Channel {
    uint64_t period_ns = 0;  // 0: no input
    uint64_t delay_ns = 0;   // a late input: its pulses begin this long after each start
    uint64_t origin_ns = 0;  // when the pulses' count begins (the epoch, or a start plus the delay)
    bool running = false;
    int edge = 0, divider = 0, base_timer = 0;
    uint64_t edges_at_start = 0;  // selected edges that had happened when the channel started
    uint64_t captures_taken = 0;  // captures produced since start (into the FIFO or dropped)
    uint64_t dropped = 0;
    std::array<uint32_t, kFifoDepth> fifo{};
    int head = 0, count = 0;
  };

  void Advance(Channel& ch, uint64_t now_ns);
  static uint64_t EdgesUpTo(const Channel& ch, uint64_t t_ns);
  void Reply(std::vector<uint8_t> bytes);

  uint8_t unit_id_;
  std::array<Channel, kChannels> channels_;
  std::vector<uint8_t> reply_;
  bool has_reply_ = false;
};

}  // namespace wdapi::virt
