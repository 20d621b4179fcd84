#include "virtual_unit.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace wdapi::virt {
namespace {

constexpr std::array<uint64_t, 6> kDividers{1, 10, 100, 1000, 10000, 100000};
constexpr std::array<uint64_t, 5> kBasePeriodNs{100, 1000, 10000, 100000, 1000000};

// Periods beyond this never produce a pulse within centuries; treating them as "no input" keeps
// llround and the edge arithmetic far from overflow.
constexpr double kLongestPeriodNs = 4e18;

uint64_t PeriodFor(double hz) {
  if (!(hz > 0.0) || !std::isfinite(hz)) return 0;
  const double period = 1e9 / hz;
  if (period > kLongestPeriodNs) return 0;
  const long long rounded = std::llround(period);
  // A frequency above 2 GHz would round to a zero period; the fastest input the model keeps is
  // one pulse per nanosecond.
  return rounded < 1 ? 1 : static_cast<uint64_t>(rounded);
}

// The channel byte on the wire is 1..3; returns the channel index or -1.
int ChannelIndex(uint8_t wire) {
  return (wire >= 1 && wire <= VirtualUnit::kChannels) ? static_cast<int>(wire) - 1 : -1;
}

}  // namespace

VirtualUnit::VirtualUnit(uint8_t unit_id, std::array<double, kChannels> input_hz,
                         std::array<uint64_t, kChannels> input_delay_ns)
    : unit_id_(unit_id) {
  for (size_t i = 0; i < channels_.size(); ++i) {
    channels_[i].period_ns = PeriodFor(input_hz[i]);
    channels_[i].delay_ns = input_delay_ns[i];
  }
}

// Selected edges (of pulses k >= 1) that have happened at or before t_ns.
uint64_t VirtualUnit::EdgesUpTo(const Channel& ch, uint64_t t_ns) {
  const uint64_t p = ch.period_ns;
  if (p == 0 || t_ns < ch.origin_ns) return 0;
  t_ns -= ch.origin_ns;
  if (ch.edge == 0) return t_ns / p;
  const uint64_t half = p / 2;
  return t_ns < half ? 0 : (t_ns - half) / p;
}

// Brings the channel's FIFO up to `now_ns`. Only captures that fit into the FIFO are computed;
// the rest are counted as dropped, so the cost does not depend on the input frequency or on how
// much time has passed.
void VirtualUnit::Advance(Channel& ch, uint64_t now_ns) {
  if (!ch.running || ch.period_ns == 0) return;
  const uint64_t edges = EdgesUpTo(ch, now_ns);
  if (edges <= ch.edges_at_start) return;
  const uint64_t divider = kDividers[static_cast<size_t>(ch.divider)];
  const uint64_t total = (edges - ch.edges_at_start) / divider;
  if (total <= ch.captures_taken) return;
  const uint64_t fresh = total - ch.captures_taken;
  const uint64_t room = static_cast<uint64_t>(kFifoDepth - ch.count);
  const uint64_t kept = std::min(fresh, room);
  const uint64_t base = kBasePeriodNs[static_cast<size_t>(ch.base_timer)];
  const uint64_t half = ch.edge == 0 ? 0 : ch.period_ns / 2;
  for (uint64_t j = 1; j <= kept; ++j) {
    const uint64_t edge_index = ch.edges_at_start + (ch.captures_taken + j) * divider;
    const uint64_t t = ch.origin_ns + edge_index * ch.period_ns + half;
    const int tail = (ch.head + ch.count) % kFifoDepth;
    ch.fifo[static_cast<size_t>(tail)] = static_cast<uint32_t>((t / base) & 0xFFFFFFFFu);
    ++ch.count;
  }
  ch.dropped += fresh - kept;
  ch.captures_taken = total;
}

void VirtualUnit::Reply(std::vector<uint8_t> bytes) {
  reply_ = std::move(bytes);
  has_reply_ = true;
}

void VirtualUnit::Command(std::span<const uint8_t> bytes, uint64_t now_ns) {
  // A new command discards an unread reply; a command the firmware does not understand is
  // answered with nothing, so the host's read runs into its timeout.
  reply_.clear();
  has_reply_ = false;
  if (bytes.empty()) return;

  const uint8_t code = bytes[0];
  if (code == kCmdUnitId) {
    if (bytes.size() == 1) Reply({unit_id_});
    return;
  }

  const size_t expected = code == kCmdStart       ? 5
                          : code == kCmdStop      ? 2
                          : code == kCmdFifoCount ? 2
                          : code == kCmdFifoRead  ? 3
                                                  : 0;
  if (expected == 0 || bytes.size() != expected) return;
  const int index = ChannelIndex(bytes[1]);
  if (index < 0) return;
  Channel& ch = channels_[static_cast<size_t>(index)];

  switch (code) {
    case kCmdStart: {
      const uint8_t edge = bytes[2], divider = bytes[3], base = bytes[4];
      if (edge > 1 || divider >= kDividers.size() || base >= kBasePeriodNs.size()) return;
      ch.running = true;
      ch.edge = edge;
      ch.divider = divider;
      ch.base_timer = base;
      if (ch.delay_ns > 0) ch.origin_ns = now_ns + ch.delay_ns;
      ch.edges_at_start = EdgesUpTo(ch, now_ns);
      ch.captures_taken = 0;
      ch.dropped = 0;
      ch.head = 0;
      ch.count = 0;
      Reply({0x00});
      return;
    }
    case kCmdStop:
      Advance(ch, now_ns);  // what was captured before the stop stays readable
      ch.running = false;
      Reply({0x00});
      return;
    case kCmdFifoCount:
      Advance(ch, now_ns);
      Reply({static_cast<uint8_t>((ch.count >> 8) & 0x03), static_cast<uint8_t>(ch.count & 0xFF)});
      return;
    case kCmdFifoRead: {
      const int wanted = bytes[2];
      if (wanted < 1 || wanted > kMaxReadEntries) return;
      Advance(ch, now_ns);
      const int m = std::min(wanted, ch.count);
      std::vector<uint8_t> out(4 + 4 * static_cast<size_t>(m), 0);
      out[0] = kCmdFifoRead;
      out[1] = static_cast<uint8_t>(m);
      for (int i = 0; i < m; ++i) {
        const uint32_t v = ch.fifo[static_cast<size_t>(ch.head)];
        ch.head = (ch.head + 1) % kFifoDepth;
        --ch.count;
        uint8_t* entry = &out[4 + 4 * static_cast<size_t>(i)];
        entry[0] = static_cast<uint8_t>(v >> 24);
        entry[1] = static_cast<uint8_t>(v >> 16);
        entry[2] = static_cast<uint8_t>(v >> 8);
        entry[3] = static_cast<uint8_t>(v);
      }
      Reply(std::move(out));
      return;
    }
    default:
      return;
  }
}

std::vector<uint8_t> VirtualUnit::TakeReply() {
  has_reply_ = false;
  return std::exchange(reply_, {});
}

VirtualUnit::ChannelView VirtualUnit::View(int channel, uint64_t now_ns) {
  if (channel < 0 || channel >= kChannels) return ChannelView{false, 0, 0, 0, 0, 0};
  Channel& ch = channels_[static_cast<size_t>(channel)];
  Advance(ch, now_ns);
  return ChannelView{ch.running, ch.edge, ch.divider, ch.base_timer, ch.count, ch.dropped};
}

}  // namespace wdapi::virt
