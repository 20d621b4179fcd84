// The kit files and unfiles units on its own threads while the caller's thread polls and commands:
// the unlocked reads must only ever see whole values (run under ThreadSanitizer too).
#include <atomic>
#include <set>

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

}  // namespace
}  // namespace pelcorio_test
