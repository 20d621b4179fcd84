// The kit's C API over its USB backend: real libusb against units emulated on a umockdev bus.
// What every backend does is the typed suite's (tests/kit_backend); here is what is libusb's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <string>

#include "emulated_unit.h"
#include "kit_events.h"
#include "pelcor_config.h"
#include "wdapi1021.h"

namespace kit_libusb_test {
namespace {

using pelcor::testing::KitEvents;

constexpr uint16_t kVendorId = PELCOR_VENDOR_ID;
constexpr uint16_t kProductId = PELCOR_PRODUCT_ID;

class KitUsbTest : public ::testing::Test {
 protected:
  KitUsbTest() { unsetenv("PELCOR_VIRTUAL_UNITS"); }  // the kit would serve virtual units instead
  ~KitUsbTest() override {
    if (driver_ != 0) (void)WDU_Uninit(driver_);  // a failed test may leave it open
  }

  EmulatedUnit& AddUnit(uint8_t address, uint8_t unit_id, uint16_t vendor_id = kVendorId) {
    return units_.emplace_back(bus_, EmulatedUnit::Identity{vendor_id, kProductId, address, unit_id});
  }

  uint32_t Init() {
    const WduMatch match{kVendorId, kProductId, 0, 0, {0, 0}};
    return WDU_Init(&driver_, &match, 1, &handlers_.table(), WDU_INIT_REPORT_PRESENT);
  }

  EmulatedBus bus_;  // before any libusb context, i.e. before WDU_Init
  std::list<EmulatedUnit> units_;
  KitEvents handlers_;
  WduDriver driver_ = 0;
};

// A unit whose interface another process has claimed is not attached, and the user is told why
// once, however many such units there are; a free unit beside it is attached as usual, and the held
// one is once the other program has let go of it and it comes back.
TEST_F(KitUsbTest, UnitHeldByAnotherProgramIsReportedOnceAndAttachedWhenFreed) {
  EmulatedUnit& held = AddUnit(2, 1);
  EmulatedUnit& also_held = AddUnit(3, 2);
  held.SetClaimedElsewhere(true);
  also_held.SetClaimedElsewhere(true);
  held.Plug();
  also_held.Plug();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(Init(), WDU_OK);
  // Arrivals are handled in order: once the unit plugged in after WDU_Init is attached, both held
  // units have been tried.
  AddUnit(4, 3).Plug();
  const KitEvents::Attach free_unit = handlers_.WaitForAttach(1);
  const std::string notices = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(free_unit.unit_id, 3);
  EXPECT_EQ(handlers_.attached().size(), 1u);
  EXPECT_EQ(held.Claims() + also_held.Claims(), 0);
  EXPECT_EQ(notices,
            "wdapi1021: a PELCOR-Z unit was found but cannot be opened: another program has it open.\n");

  held.SetClaimedElsewhere(false);
  held.Unplug();
  held.Plug();
  EXPECT_EQ(handlers_.WaitForAttach(2).unit_id, 1);
}

}  // namespace
}  // namespace kit_libusb_test
