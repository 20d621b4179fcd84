// The kit's C API over its WinUSB backend: the kit's real code, its window thread and notices
// included, against the Windows calls answered by a fake that runs the kit's unit model. What every
// backend does is the typed suite's (tests/kit_backend); here is what is WinUSB's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cwchar>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "environment.h"
#include "fake_winusb.h"
#include "kit_events.h"
#include "pelcor_config.h"
#include "wait_for.h"
#include "wdapi1021.h"
#include "winusb_api.h"

namespace kit_winusb_test {
namespace {

using namespace std::chrono_literals;
using pelcor::testing::KitEvents;
using pelcor::testing::kPipeCommand;
using pelcor::testing::kPipeReply;
using pelcor::testing::kWaitDeadline;
using pelcor::testing::Read;
using pelcor::testing::Write;

constexpr uint16_t kVendorId = PELCOR_VENDOR_ID;
constexpr uint16_t kProductId = PELCOR_PRODUCT_ID;

std::wstring GuidText(const GUID& g) {
  wchar_t text[40];
  std::swprintf(text, std::size(text), L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
  return text;
}

class KitWinUsbTest : public ::testing::Test {
 protected:
  KitWinUsbTest() : fake_(FakeWinUsb::Get()) {
    pelcor::testing::UnsetEnv("PELCOR_VIRTUAL_UNITS");  // the kit would serve virtual units instead
    fake_.Reset();
    wdapi::UseWinUsbApi(&fake_.Api());
  }
  ~KitWinUsbTest() override {
    if (driver_ != 0) (void)WDU_Uninit(driver_);  // a failed test may leave it open
    wdapi::UseWinUsbApi(nullptr);
  }

  uint32_t Init(uint32_t options = WDU_INIT_REPORT_PRESENT) {
    const WduMatch match{kVendorId, kProductId, 0, 0, {0, 0}};
    return WDU_Init(&driver_, &match, 1, &handlers_.table(), options);
  }

  FakeWinUsb& fake_;
  KitEvents handlers_;
  WduDriver driver_ = 0;
};

// The interface that the INF registers is the one enumerated and watched, from a window thread of
// the kit's own. Handlers run on the kit's event thread, not on the window's, which must stay free
// for notices while a handler waits on a transfer.
TEST_F(KitWinUsbTest, TheInfsInterfaceIsWatchedAndHandlersRunOffTheWindowThread) {
  (void)fake_.Plug(kVendorId, kProductId, 5);
  ASSERT_EQ(Init(), WDU_OK);
  EXPECT_EQ(GuidText(fake_.EnumeratedGuid()), PELCOR_WINUSB_INTERFACE_GUID);
  EXPECT_EQ(GuidText(fake_.RegisteredGuid()), PELCOR_WINUSB_INTERFACE_GUID);
  const KitEvents::Attach first = handlers_.WaitForAttach(1);
  EXPECT_EQ(first.unit_id, 5);
  EXPECT_NE(fake_.RegisteringThread(), std::thread::id());
  EXPECT_NE(first.thread, fake_.RegisteringThread());
}

// What WinUSB reports for one transfer, and what the kit makes of it. A stall is cleared, so that
// the next transfer goes through; the unit answers afterwards in every case.
TEST_F(KitWinUsbTest, TransferErrorsMapToTheKitsResultsAndAStalledPipeIsReset) {
  struct Case {
    UCHAR pipe;
    DWORD error;
    uint32_t expected;
    int resets;
  };
  const Case cases[] = {
      {kPipeReply, ERROR_NO_SUCH_DEVICE, WDU_E_NO_DEVICE, 0},
      {kPipeReply, ERROR_DEVICE_NOT_CONNECTED, WDU_E_NO_DEVICE, 0},
      {kPipeReply, ERROR_OPERATION_ABORTED, WDU_E_NO_DEVICE, 0},  // the system ended it: a removal
      {kPipeReply, ERROR_GEN_FAILURE, WDU_E_IO, 1},
      {kPipeCommand, ERROR_GEN_FAILURE, WDU_E_IO, 1},
      {kPipeReply, ERROR_NOT_ENOUGH_MEMORY, WDU_E_RESOURCES, 0},
  };
  const int unit = fake_.Plug(kVendorId, kProductId, 6);
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = handlers_.WaitForAttach(1).device;
  for (const Case& c : cases) {
    SCOPED_TRACE("pipe " + std::to_string(c.pipe) + ", error " + std::to_string(c.error));
    const int resets_before = fake_.Resets(unit, c.pipe);
    fake_.FailNextTransfer(unit, c.pipe, c.error);
    const uint32_t status = c.pipe == kPipeCommand ? Write(device, {0xF0}) : Read(device, 1).status;
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(fake_.Resets(unit, c.pipe) - resets_before, c.resets);
    ASSERT_EQ(Write(device, {0xF0}), WDU_OK);
    EXPECT_EQ(Read(device, 1).bytes, std::vector<uint8_t>{6});
  }
}

// Only a device with the unit's interface is opened: the three pipes, each where the unit has it.
TEST_F(KitWinUsbTest, ADeviceWhoseEndpointsAreNotTheUnitsIsRefused) {
  using Pipes = std::vector<WINUSB_PIPE_INFORMATION>;
  const Pipes unit = FakeWinUsb::UnitPipes();
  const Pipes layouts[] = {
      {unit[0], unit[1]},                                        // no 0x81
      {unit[0], unit[2]},                                        // no 0x83
      {unit[1], unit[2]},                                        // no 0x02
      {unit[0], {UsbdPipeTypeInterrupt, 0x83, 64, 1}, unit[2]},  // 0x83 not bulk
      {{UsbdPipeTypeIsochronous, 0x02, 512, 1}, unit[1], unit[2]},
      {},
  };
  ASSERT_EQ(Init(), WDU_OK);
  for (const Pipes& pipes : layouts) (void)fake_.Plug(kVendorId, kProductId, 1, pipes);
  (void)fake_.Plug(kVendorId, kProductId, 2);
  EXPECT_EQ(handlers_.WaitForAttach(1).unit_id, 2);
  std::this_thread::sleep_for(1500ms);  // past a retry: a refused device is not tried again
  EXPECT_EQ(handlers_.attached().size(), 1u);
  EXPECT_EQ(fake_.OpenFiles(), 1) << "a refused device kept its file";
  EXPECT_EQ(fake_.OpenInterfaces(), 1);
}

// A unit that another program holds, or that fails to start, is tried again until it opens: no
// notice comes when the other program lets go of it.
TEST_F(KitWinUsbTest, UnitsThatCannotBeOpenedAreTriedAgainAndGiveBackWhatTheyTook) {
  const int held = fake_.Plug(kVendorId, kProductId, 1);
  fake_.Hold(held);
  ASSERT_EQ(Init(), WDU_OK);
  fake_.FailNextInitialize(ERROR_GEN_FAILURE);
  (void)fake_.Plug(kVendorId, kProductId, 2);
  (void)fake_.Plug(kVendorId, kProductId, 3);
  ASSERT_TRUE(handlers_.WaitForAttaches(2));
  std::vector<int> ids;
  for (const auto& attach : handlers_.attached()) ids.push_back(attach.unit_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{2, 3}));
  EXPECT_EQ(fake_.OpenFiles(), 2) << "a unit that could not be started kept its file";

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handlers_.attached().size(), 2u);
  fake_.Release(held);
  EXPECT_EQ(handlers_.WaitForAttach(3).unit_id, 1);
  EXPECT_EQ(fake_.OpenFiles(), 3);
}

// The unit leaves after the listing at WDU_Init and before it is opened; when it comes back, at
// the same place and so with the same path, it attaches.
TEST_F(KitWinUsbTest, AUnitPulledBetweenTheListingAndItsOpenAttachesWhenPluggedAgain) {
  const int unit = fake_.Plug(kVendorId, kProductId, 5);
  fake_.UnplugAfterNextListing(unit);
  ASSERT_EQ(Init(), WDU_OK);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(handlers_.attached().empty());
  fake_.Replug(unit);
  EXPECT_EQ(handlers_.WaitForAttach(1).unit_id, 5);
}

// Disabling the unit in Device Manager (or updating or removing its driver) asks every program
// with a handle on it to let go first; a handle kept open blocks it.
TEST_F(KitWinUsbTest, ARemovalRequestClosesTheHandleAndDetachesTheUnit) {
  const int unit = fake_.Plug(kVendorId, kProductId, 3);
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = handlers_.WaitForAttach(1).device;
  EXPECT_EQ(fake_.HandleRegistrations(), 1);

  EXPECT_TRUE(fake_.RequestRemoval(unit)) << "the kit's open handle blocked the removal";
  ASSERT_TRUE(handlers_.WaitForDetaches(1));
  EXPECT_EQ(handlers_.detached_devices(), std::vector<WduDevice>{device});
  EXPECT_EQ(Write(device, {0xF0}), WDU_E_NO_DEVICE);
  EXPECT_EQ(fake_.OpenFiles(), 0);
  EXPECT_EQ(fake_.OpenInterfaces(), 0);
  EXPECT_EQ(fake_.HandleRegistrations(), 0);

  // Enabled again: a new device.
  fake_.Replug(unit);
  EXPECT_NE(handlers_.WaitForAttach(2).device, device);
}

// Another program vetoes the removal: the unit stays, and the kit opens it again.
TEST_F(KitWinUsbTest, ARemovalVetoedElsewhereOpensTheUnitAgain) {
  const int unit = fake_.Plug(kVendorId, kProductId, 3);
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = handlers_.WaitForAttach(1).device;

  EXPECT_FALSE(fake_.RequestRemoval(unit, true));
  ASSERT_TRUE(handlers_.WaitForDetaches(1));
  const KitEvents::Attach again = handlers_.WaitForAttach(2);
  EXPECT_NE(again.device, device);
  EXPECT_EQ(again.unit_id, 3);
  EXPECT_EQ(fake_.OpenFiles(), 1);
  EXPECT_EQ(fake_.HandleRegistrations(), 1);
}

// A read in flight on a unit that stays plugged in is ended, not waited for to its timeout, and
// the handles are freed only after it has ended: one that WinUSB already holds, and one that
// reaches WinUSB only after the close has aborted the pipes.
TEST_F(KitWinUsbTest, UninitEndsAReadInFlightAtOnce) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "read reaching WinUSB after the abort" : "read waiting in WinUSB");
    fake_.Reset();
    const int unit = fake_.Plug(kVendorId, kProductId, 1);
    ASSERT_EQ(Init(), WDU_OK);
    const WduDevice device = handlers_.WaitForAttach(late ? 2 : 1).device;
    if (late) fake_.DelayNextReadPastAbort(unit);
    auto read = std::async(std::launch::async, [device] { return Read(device, 1).status; });
    ASSERT_TRUE(fake_.WaitForWaitingRead(unit, kPipeReply, 5000ms));

    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(WDU_Uninit(driver_), WDU_OK);
    driver_ = 0;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the close waited for the read's timeout";
    ASSERT_EQ(read.wait_for(kWaitDeadline + 30s), std::future_status::ready);
    EXPECT_EQ(read.get(), WDU_E_NO_DEVICE);
    EXPECT_EQ(fake_.OpenInterfaces(), 0) << "freed under the read";
    EXPECT_EQ(fake_.OpenFiles(), 0);
  }
}

}  // namespace
}  // namespace kit_winusb_test
