// The kit files and unfiles units on its own threads while the caller's thread polls and commands:
// the unlocked reads must only ever see whole values (run under ThreadSanitizer too).
#include <atomic>
#include <set>
#include <string>

#include "library_fixture.h"

namespace pelcorio_test {
namespace {

using ConcurrencyTest = LibraryTest;

TEST_F(ConcurrencyTest, CallsWhileUnitsComeAndGo) {
  virt::UseManualClock(false);  // the units' channels capture on their own while the test runs
  Pelcor_Load();
  constexpr int kCycles = 150;
  std::atomic<bool> plugging_done{false};
  std::thread plugger([&] {
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      const virt::UnitKey a = virt::PlugUnit(Unit(cycle % 4, {50000, 50000, 50000}));
      const virt::UnitKey b = virt::PlugUnit(Unit((cycle + 1) % 4, {50000, 50000, 50000}));
      std::this_thread::yield();
      virt::UnplugUnit(a);
      std::this_thread::yield();
      virt::UnplugUnit(b);
    }
    plugging_done = true;
  });

  const std::set<PelcorResult> channel_results{PELCOR_OK, PELCOR_NO_UNIT, PELCOR_USB_ERROR};
  std::array<int32_t, 512> high{}, low{};
  int calls = 0;
  std::array<int, 10> outcomes{};  // results of the FIFO reads, by code
  while (!plugging_done || calls < 200) {
    for (int16_t id = 0; id < 16; ++id) {
      const PelcorResult r = Pelcor_Chk(id);
      ASSERT_TRUE(r == PELCOR_OK || r == PELCOR_NO_UNIT) << "ID " << id << " gave " << r;
    }
    const int16_t id = static_cast<int16_t>(calls % 4);
    const int8_t channel = static_cast<int8_t>(calls % 3);
    PelcorResult r = Pelcor_Counter_Start(id, channel, 0, 0, 0);
    ASSERT_TRUE(channel_results.count(r)) << "start gave " << r;
    int16_t count = -1;
    r = Pelcor_Fifo_Cnt(id, channel, &count);
    ASSERT_TRUE(channel_results.count(r)) << "count gave " << r;
    if (r == PELCOR_OK) {
      ASSERT_GE(count, 0);
      ASSERT_LE(count, 512);
    }
    int16_t wanted = 512;
    r = Pelcor_Fifo_Read(id, channel, &wanted, high.data(), low.data());
    ASSERT_TRUE(channel_results.count(r)) << "read gave " << r;
    if (r == PELCOR_OK) {
      ASSERT_GE(wanted, 0);
      ASSERT_LE(wanted, 512);
    }
    ++outcomes[static_cast<size_t>(r)];
    r = Pelcor_Counter_Stop(id, channel);
    ASSERT_TRUE(channel_results.count(r)) << "stop gave " << r;
    ++calls;
  }
  plugger.join();

  // Every unit has gone: each slot empties once the kit has caught up, and a new unit is filed.
  for (int16_t id = 0; id < 4; ++id) EXPECT_TRUE(WaitForChk(id, PELCOR_NO_UNIT)) << "ID " << id;
  PlugFiled(Unit(2));
  int16_t count = -1;
  EXPECT_EQ(Pelcor_Fifo_Cnt(2, 0, &count), PELCOR_OK);
  EXPECT_EQ(count, 0);
  RecordProperty("reads_ok", outcomes[PELCOR_OK]);
  RecordProperty("reads_no_unit", outcomes[PELCOR_NO_UNIT]);
  RecordProperty("reads_usb_error", outcomes[PELCOR_USB_ERROR]);
}

// The header's promise: calls for different units may run at the same time. Four threads, one unit
// each, start, poll, read and stop channels together. Each unit's input has a period of a prime
// number of 100 ns ticks, and every unit's timer starts at the same instant, so each capture is a
// multiple of its own unit's period: a reply that reached the wrong thread would show.
TEST_F(ConcurrencyTest, FourThreadsDriveFourUnitsAtTheSameTime) {
  constexpr std::array<uint32_t, 4> kPeriodTicks{701, 1103, 1301, 1709};
  constexpr int kRounds = 150;
  Pelcor_Load();
  for (int16_t id = 0; id < 4; ++id) {
    const double hz = 1e9 / (100.0 * kPeriodTicks[static_cast<size_t>(id)]);
    PlugFiled(Unit(id, {hz, hz, hz}));
  }

  std::array<std::string, 4> failures;
  std::array<uint64_t, 4> captures{};
  std::vector<std::thread> threads;
  for (int16_t id = 0; id < 4; ++id) {
    threads.emplace_back([id, &failures, &captures, &kPeriodTicks] {
      const uint32_t period = kPeriodTicks[static_cast<size_t>(id)];
      std::array<int32_t, 512> high{}, low{};
      auto fail = [&](const std::string& what) { failures[static_cast<size_t>(id)] = what; };
      for (int round = 0; round < kRounds; ++round) {
        const auto channel = static_cast<int8_t>(round % 3);
        const std::string where = " (unit " + std::to_string(id) + ", round " + std::to_string(round) + ")";
        if (PelcorResult r = Pelcor_Counter_Start(id, channel, 0, 0, 0); r != PELCOR_OK) {
          return fail("start gave " + std::to_string(r) + where);
        }
        virt::AdvanceClock(kMs);
        int16_t count = -1;
        if (PelcorResult r = Pelcor_Fifo_Cnt(id, channel, &count);
            r != PELCOR_OK || count < 0 || count > 512) {
          return fail("count gave " + std::to_string(r) + ", " + std::to_string(count) + where);
        }
        int16_t n = 512;
        if (PelcorResult r = Pelcor_Fifo_Read(id, channel, &n, high.data(), low.data()); r != PELCOR_OK) {
          return fail("read gave " + std::to_string(r) + where);
        }
        uint32_t previous = 0;
        for (int16_t i = 0; i < n; ++i) {
          const auto capture = static_cast<uint32_t>(low[static_cast<size_t>(i)]) +
                               (static_cast<uint32_t>(high[static_cast<size_t>(i)]) << 16);
          if (capture % period != 0 || capture <= previous) {
            return fail("capture " + std::to_string(capture) + " after " + std::to_string(previous) + where);
          }
          previous = capture;
        }
        captures[static_cast<size_t>(id)] += static_cast<uint64_t>(n);
        if (PelcorResult r = Pelcor_Counter_Stop(id, channel); r != PELCOR_OK) {
          return fail("stop gave " + std::to_string(r) + where);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t id = 0; id < 4; ++id) {
    EXPECT_EQ(failures[id], "") << "unit " << id;
    EXPECT_GT(captures[id], 0u) << "unit " << id << " delivered no capture";
  }
}

}  // namespace
}  // namespace pelcorio_test
