// Shared fixture of the library tests: the real kit serving virtual units on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "pelcorio.h"
#include "virtual_bus.h"
#include "wait_for.h"
#include "wdapi1021_virtual.h"

namespace pelcorio_test {

namespace virt = wdapi::virt;

inline constexpr int32_t kUntouched = 0x7EADBEEF;
inline constexpr uint64_t kMs = 1'000'000;  // nanoseconds

using pelcor::testing::WaitFor;

// The handlers run on the kit's threads, so the table changes some time after a plug.
inline bool WaitForChk(int16_t unit_id, PelcorResult want) {
  return WaitFor([&] { return Pelcor_Chk(unit_id) == want; });
}

inline virt::UnitConfig Unit(int unit_id, std::array<double, 3> hz = {1000.0, 1000.0, 1000.0}) {
  return pelcor::testing::VirtualUnit(unit_id, hz);
}

class LibraryTest : public ::testing::Test {
 protected:
  void TearDown() override { Pelcor_Unload(); }

  pelcor::testing::VirtualBus bus_{pelcor::testing::VirtualBus::kManualClock};

  // Plugs a unit into the open connection and waits until the library has filed it.
  virt::UnitKey PlugFiled(const virt::UnitConfig& config) {
    const virt::UnitKey key = virt::PlugUnit(config);
    EXPECT_TRUE(WaitForChk(static_cast<int16_t>(config.unit_id), PELCOR_OK)) << "unit " << config.unit_id;
    return key;
  }

  // The kit hands events to the library one at a time, in order: once a unit plugged after them
  // has been filed and unfiled again, every earlier attach and detach has been handled.
  static void Settle() {
    constexpr int16_t kSentinelId = 15;
    const virt::UnitKey key = virt::PlugUnit(Unit(kSentinelId));
    ASSERT_TRUE(WaitForChk(kSentinelId, PELCOR_OK));
    virt::UnplugUnit(key);
    ASSERT_TRUE(WaitForChk(kSentinelId, PELCOR_NO_UNIT));
  }

  // The n byte of every FIFO read command on the wire, in order.
  static std::vector<int> ReadCommandSizes(const std::vector<virt::WireRecord>& records) {
    std::vector<int> sizes;
    for (const virt::WireRecord& record : records) {
      if (!record.read && record.bytes.size() == 3 && record.bytes[0] == 0x50)
        sizes.push_back(record.bytes[2]);
    }
    return sizes;
  }
};

}  // namespace pelcorio_test
