// Units come and go on one thread while another makes transfers on the handles the kit reported,
// and the connection closes under it. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kit_test_support.h"

namespace wdapi::virt {
namespace {

class KitStress : public test::KitFixture {};

TEST_F(KitStress, PlugAndUnplugWhileTransferring) {
  for (int i = 0; i < 3; ++i) PlugUnit({i, {20000, 100, 0}});
  ASSERT_EQ(Open(), WDU_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> exchanges{0};
  std::vector<std::string> faults;  // written by the transfer thread only, read after join
  std::thread transfers([&] {
    while (!stop.load()) {
      std::vector<std::pair<WduDevice, int>> units;
      for (const auto& a : rec_.attached()) units.emplace_back(a.device, a.unit_id);
      for (const auto& [device, unit_id] : units) {
        uint8_t start[5] = {0x10, 1, 0, 0, 1};
        uint32_t status = WDU_Transfer(device, 0x02, WDU_DIR_WRITE, 0, start, 5, nullptr, nullptr, 30000);
        if (status == WDU_OK)
          status = WDU_Transfer(device, 0x83, WDU_DIR_READ, 0, start, 1, nullptr, nullptr, 30000);
        uint8_t query = 0xF0;
        if (status == WDU_OK)
          status = WDU_Transfer(device, 0x02, WDU_DIR_WRITE, 0, &query, 1, nullptr, nullptr, 30000);
        uint32_t moved = 0;
        if (status == WDU_OK)
          status = WDU_Transfer(device, 0x83, WDU_DIR_READ, 0, &query, 1, &moved, nullptr, 30000);
        if (status == WDU_OK) {
          ++exchanges;
          if (moved != 1 || query != unit_id) faults.push_back("handle answered for another unit");
        } else if (status != WDU_E_NO_DEVICE) {
          faults.push_back("status " + std::to_string(status));
        }
      }
      if (units.empty()) std::this_thread::yield();
    }
  });

  std::mt19937 rng(12345);
  std::vector<UnitKey> keys = PluggedUnits();
  for (int i = 0; i < 400; ++i) {
    if (keys.size() < 2 || (keys.size() < 6 && rng() % 2 == 0)) {
      const size_t before = rec_.attached().size();
      keys.push_back(PlugUnit({3 + i % 200, {20000, 100, 0}}));
      // Every other unit is left time to attach, so that handles live while the other thread uses
      // them; the rest race their own arrival.
      if (i % 2 == 0) {
        if (!rec_.WaitForAttaches(before + 1)) {
          ADD_FAILURE() << "unit " << i << " never attached";
          break;
        }
      }
    } else {
      const size_t pick = rng() % keys.size();
      EXPECT_TRUE(UnplugUnit(keys[pick]));
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    AdvanceClock(1'000'000);
  }
  // Let the transfer thread see at least some live handles before the connection closes under it.
  const int seen = exchanges.load();
  EXPECT_TRUE(test::WaitFor([&] { return exchanges.load() > seen; }))
      << "no transfer succeeded on a unit that stays plugged";
  ASSERT_EQ(WDU_Uninit(driver_), WDU_OK);
  driver_ = 0;
  stop = true;
  transfers.join();

  EXPECT_TRUE(faults.empty()) << faults.front();
  std::set<WduDevice> attached;
  for (const auto& a : rec_.attached())
    EXPECT_TRUE(attached.insert(a.device).second) << "handle reported twice";
  std::set<WduDevice> detached;
  for (const auto& d : rec_.detached()) {
    EXPECT_TRUE(attached.count(d.device)) << "detach of a handle never attached";
    EXPECT_TRUE(detached.insert(d.device).second) << "handle detached twice";
  }
  uint8_t byte = 0xF0;
  for (WduDevice device : attached) {
    EXPECT_EQ(WDU_Transfer(device, 0x02, WDU_DIR_WRITE, 0, &byte, 1, nullptr, nullptr, 30000),
              WDU_E_NO_DEVICE);
  }
}

}  // namespace
}  // namespace wdapi::virt
