// The unit's firmware model on its own: command bytes, replies and the exact captures.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "virtual_unit.h"

namespace wdapi::virt {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1'000'000'000;

// Drives a model the way a host would: one command, then its reply.
struct Host {
  explicit Host(std::array<double, 3> hz, uint8_t id = 0, std::array<uint64_t, 3> delay_ns = {})
      : unit(id, hz, delay_ns) {}

  Bytes Send(const Bytes& command, uint64_t now) {
    unit.Command(command, now);
    return unit.HasReply() ? unit.TakeReply() : Bytes{};
  }
  void Start(int channel, int edge, int divider, int base, uint64_t now) {
    const Bytes reply = Send({0x10, static_cast<uint8_t>(channel + 1), static_cast<uint8_t>(edge),
                              static_cast<uint8_t>(divider), static_cast<uint8_t>(base)},
                             now);
    ASSERT_EQ(reply.size(), 1u);
  }
  int Count(int channel, uint64_t now) {
    const Bytes reply = Send({0x40, static_cast<uint8_t>(channel + 1)}, now);
    EXPECT_EQ(reply.size(), 2u);
    return reply.size() == 2 ? (reply[0] & 0x03) * 256 + reply[1] : -1;
  }
  // Reads up to n (<= 250) captures and checks the reply's framing.
  std::vector<uint32_t> Read(int channel, int n, uint64_t now) {
    const Bytes reply = Send({0x50, static_cast<uint8_t>(channel + 1), static_cast<uint8_t>(n)}, now);
    std::vector<uint32_t> out;
    EXPECT_GE(reply.size(), 4u);
    if (reply.size() < 4) return out;
    EXPECT_EQ(reply[0], 0x50);
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(reply[3], 0);
    const size_t m = reply[1];
    EXPECT_LE(m, static_cast<size_t>(n));
    EXPECT_EQ(reply.size(), 4 + 4 * m);
    for (size_t i = 0; i < m && 4 + 4 * i + 3 < reply.size(); ++i) {
      const uint8_t* e = &reply[4 + 4 * i];
      const uint32_t high = static_cast<uint32_t>(e[0] << 8 | e[1]);
      const uint32_t low = static_cast<uint32_t>(e[2] << 8 | e[3]);
      out.push_back(high << 16 | low);
    }
    return out;
  }
  std::vector<uint32_t> ReadAll(int channel, uint64_t now) {
    std::vector<uint32_t> all;
    for (;;) {
      const auto part = Read(channel, 250, now);
      all.insert(all.end(), part.begin(), part.end());
      if (part.size() < 250) return all;
    }
  }

  VirtualUnit unit;
};

TEST(VirtualUnitModel, AnswersWellFormedCommandsWithTheirReplyLengths) {
  Host host({10, 100, 1000}, 0xA7);
  EXPECT_EQ(host.Send({0xF0}, 0), (Bytes{0xA7}));
  EXPECT_EQ(host.Send({0x10, 1, 0, 0, 0}, 0).size(), 1u);
  EXPECT_EQ(host.Send({0x40, 1}, 0), (Bytes{0x00, 0x00}));
  EXPECT_EQ(host.Send({0x50, 1, 250}, 0), (Bytes{0x50, 0x00, 0x00, 0x00}));
  EXPECT_EQ(host.Send({0x20, 1}, 0).size(), 1u);
}

TEST(VirtualUnitModel, IgnoresMalformedCommandsAndDropsTheUnreadReply) {
  const std::vector<Bytes> malformed = {
      {},
      {0x99},
      {0xF0, 0x00},
      {0x10, 1, 0, 0},
      {0x10, 0, 0, 0, 0},
      {0x10, 4, 0, 0, 0},
      {0x10, 1, 2, 0, 0},
      {0x10, 1, 0, 6, 0},
      {0x10, 1, 0, 0, 5},
      {0x20, 1, 0},
      {0x20, 0},
      {0x40, 0},
      {0x40, 0xFF},
      {0x50, 1},
      {0x50, 1, 0},
      {0x50, 1, 251},
      {0x50, 4, 1},
  };
  Host host({10, 100, 1000});
  for (const Bytes& command : malformed) {
    host.unit.Command(Bytes{0xF0}, 0);  // leaves a reply queued
    host.unit.Command(command, 0);
    EXPECT_FALSE(host.unit.HasReply())
        << "command of " << command.size() << " bytes, code " << (command.empty() ? -1 : command[0]);
  }
  // None of them started a channel.
  for (int ch = 0; ch < 3; ++ch) EXPECT_FALSE(host.unit.View(ch, 10 * kSecond).running);
}

struct CaptureCase {
  const char* name;
  double hz;
  int edge, divider, base;
  uint64_t start_ns, now_ns;
  int count;                    // FIFO count at now_ns
  std::vector<uint32_t> first;  // the first captures
};
void PrintTo(const CaptureCase& capture_case, std::ostream* out) {
  *out << capture_case.name;
}

class VirtualUnitCaptures : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(VirtualUnitCaptures, AreExact) {
  const CaptureCase& c = GetParam();
  Host host({0, c.hz, 0});
  host.Start(1, c.edge, c.divider, c.base, c.start_ns);
  EXPECT_EQ(host.Count(1, c.now_ns), c.count);
  const auto captures = host.ReadAll(1, c.now_ns);
  ASSERT_EQ(captures.size(), static_cast<size_t>(c.count));
  for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(captures[i], c.first[i]) << "capture " << i;
  // The other channels were left alone.
  EXPECT_EQ(host.Count(0, c.now_ns), 0);
  EXPECT_EQ(host.Count(2, c.now_ns), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VirtualUnitCaptures,
    ::testing::Values(
        // 100 Hz, rising, 1 µs timer: one capture per 10 ms, the last one exactly at "now".
        CaptureCase{"Rising100HzAt1us", 100, 0, 0, 1, 0, kSecond, 100, {10000, 20000, 30000}},
        // Falling edges come half a period after the rising ones.
        CaptureCase{"Falling100HzAt1us", 100, 1, 0, 1, 0, kSecond, 99, {15000, 25000, 35000}},
        // Divider 1/10: every tenth edge after the start.
        CaptureCase{"Divider10At1ms", 100, 0, 1, 4, 0, kSecond, 10, {100, 200, 300}},
        CaptureCase{"Divider100000At20kHz", 20000, 0, 5, 4, 0, 12 * kSecond, 2, {5000, 10000}},
        CaptureCase{"Base100ns", 1000, 0, 0, 0, 0, 5 * kMs, 5, {10000, 20000, 30000}},
        CaptureCase{"Base10us", 1000, 0, 0, 2, 0, 5 * kMs, 5, {100, 200, 300}},
        CaptureCase{"Base100us", 1000, 0, 0, 3, 0, 5 * kMs, 5, {10, 20, 30}},
        // Edges up to and including the start time are not captured; the divider counts from it.
        CaptureCase{"StartOnAnEdge", 100, 0, 0, 1, 20 * kMs, 60 * kMs, 4, {30000, 40000}},
        CaptureCase{"StartBetweenEdgesWithDivider", 100, 0, 1, 1, 25 * kMs, kSecond, 9, {120000, 220000}},
        // The period is rounded to whole nanoseconds: 3 Hz gives 333333333 ns.
        CaptureCase{"RoundedPeriod", 3, 0, 0, 0, 0, kSecond, 3, {3333333, 6666666, 9999999}},
        // The 32-bit timer at 100 ns wraps after 429.4967296 s.
        CaptureCase{"TimerWraps",
                    1000,
                    0,
                    0,
                    0,
                    429'494'229'600,
                    429'499'000'000,
                    5,
                    {4294950000u, 4294960000u, 2704, 12704, 22704}},
        CaptureCase{"NoInput", 0, 0, 0, 1, 0, 10 * kSecond, 0, {}}),
    [](const ::testing::TestParamInfo<CaptureCase>& param) { return std::string(param.param.name); });

TEST(VirtualUnitModel, FullFifoKeepsTheOldestAndDropsNewerCaptures) {
  Host host({20000, 0, 0});
  host.Start(0, 0, 0, 1, 0);  // 20 kHz: one edge every 50 µs
  EXPECT_EQ(host.Send({0x40, 1}, kSecond), (Bytes{0x02, 0x00}));
  EXPECT_EQ(host.unit.View(0, kSecond).dropped, 20000u - 512u);

  const auto first = host.Read(0, 250, kSecond);
  ASSERT_EQ(first.size(), 250u);
  EXPECT_EQ(first.front(), 50u);
  EXPECT_EQ(first.back(), 250u * 50u);
  EXPECT_EQ(host.Send({0x40, 1}, kSecond), (Bytes{0x01, 0x06}));  // 262

  // Room made at 1 s is filled by the edges after 1 s, not by the ones dropped before.
  const uint64_t later = kSecond + kMs;
  EXPECT_EQ(host.Count(0, later), 262 + 20);
  const auto rest = host.ReadAll(0, later);
  ASSERT_EQ(rest.size(), 282u);
  EXPECT_EQ(rest[261], 512u * 50u);
  EXPECT_EQ(rest[262], 1'000'050u);
  EXPECT_EQ(rest.back(), 1'001'000u);
  EXPECT_EQ(host.unit.View(0, later).dropped, 20000u - 512u);
}

TEST(VirtualUnitModel, HoursAtTwentyKilohertzAreCountedNotStored) {
  Host host({20000, 0, 0});
  host.Start(0, 0, 0, 4, 0);
  const uint64_t hundred_hours = 100ull * 3600 * kSecond;
  EXPECT_EQ(host.Count(0, hundred_hours), 512);
  EXPECT_EQ(host.unit.View(0, hundred_hours).dropped, 100ull * 3600 * 20000 - 512);
  EXPECT_EQ(host.Read(0, 1, hundred_hours), (std::vector<uint32_t>{0}));  // 50 µs in 1 ms periods
}

TEST(VirtualUnitModel, StoppedChannelCapturesNothing) {
  Host host({100, 100, 0});
  EXPECT_EQ(host.Count(0, 10 * kSecond), 0) << "never started";

  host.Start(1, 0, 0, 1, 0);
  EXPECT_EQ(host.Send({0x20, 2}, 55 * kMs).size(), 1u);
  EXPECT_FALSE(host.unit.View(1, 55 * kMs).running);
  // What was captured before the stop stays readable; nothing is added after it.
  EXPECT_EQ(host.Count(1, 10 * kSecond), 5);
  EXPECT_EQ(host.ReadAll(1, 10 * kSecond), (std::vector<uint32_t>{10000, 20000, 30000, 40000, 50000}));
}

TEST(VirtualUnitModel, StartClearsTheFifo) {
  Host host({100, 0, 0});
  host.Start(0, 0, 0, 1, 0);
  EXPECT_EQ(host.Count(0, 10 * kSecond), 512);
  host.Start(0, 1, 0, 4, 10 * kSecond);
  const auto view = host.unit.View(0, 10 * kSecond);
  EXPECT_TRUE(view.running);
  EXPECT_EQ(view.fifo_count, 0);
  EXPECT_EQ(view.dropped, 0u);
  EXPECT_EQ(view.edge, 1);
  EXPECT_EQ(view.base_timer, 4);
  // The first falling edge after the restart: pulse 1000 at 10 s, falling 5 ms later.
  EXPECT_EQ(host.ReadAll(0, 10 * kSecond + 20 * kMs), (std::vector<uint32_t>{10005, 10015}));
}

}  // namespace
}  // namespace wdapi::virt

namespace wdapi::virt {
namespace {

// A late input is silent for its delay after every start, then pulses from the start plus the
// delay: at 1 kHz begun 0.5 s after a start at 2 s (timer in 1 us), pulse k comes at 2.5 s + k ms.
TEST(VirtualUnitModel, LateInputBeginsItsDelayAfterEachStart) {
  Host host({1000, 0, 0}, 0, {kSecond / 2, 0, 0});
  for (const uint64_t start : {2 * kSecond, 7 * kSecond + 300'000}) {
    SCOPED_TRACE(start);
    host.Start(0, 0, 0, 1, start);
    EXPECT_EQ(host.Count(0, start + kSecond / 2), 0);
    const auto captures = host.ReadAll(0, start + kSecond / 2 + 3 * kMs);
    ASSERT_EQ(captures.size(), 3u);
    for (uint32_t k = 1; k <= 3; ++k)
      EXPECT_EQ(captures[k - 1], static_cast<uint32_t>((start + kSecond / 2 + k * kMs) / 1000));
    EXPECT_EQ(host.Send({0x20, 1}, start + kSecond).size(), 1u);
  }
}

}  // namespace
}  // namespace wdapi::virt
