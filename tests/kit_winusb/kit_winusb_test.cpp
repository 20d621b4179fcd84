// The kit's C API over its WinUSB backend: the kit's real code, its window thread and notices
// included, against the Windows calls answered by a fake that runs the kit's unit model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cwchar>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "environment.h"
#include "fake_winusb.h"
#include "pelcor_config.h"
#include "wdapi1021.h"
#include "winusb_api.h"

namespace kit_winusb_test {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kVendorId = PELCOR_VENDOR_ID;
constexpr uint16_t kForeignVendorId = kVendorId ^ 0x0F0F;
constexpr uint16_t kProductId = 0x0020;
constexpr uint32_t kPipeCommand = 0x02;
constexpr uint32_t kPipeReply = 0x83;
constexpr uint32_t kPipeAux = 0x81;
constexpr uint32_t kTransferTimeoutMs = 30000;  // what PELCORIO passes
constexpr auto kDeadline = 10s;

uint32_t Write(WduDevice device, std::vector<uint8_t> bytes) {
  uint32_t moved = 0;
  return WDU_Transfer(device, kPipeCommand, WDU_DIR_WRITE, 0, bytes.data(),
                      static_cast<uint32_t>(bytes.size()), &moved, nullptr, kTransferTimeoutMs);
}

struct ReadResult {
  uint32_t status;
  std::vector<uint8_t> bytes;
};

ReadResult Read(WduDevice device, uint32_t length, uint32_t timeout_ms = kTransferTimeoutMs) {
  std::vector<uint8_t> buffer(length);
  uint32_t moved = 0;
  const uint32_t status =
      WDU_Transfer(device, kPipeReply, WDU_DIR_READ, 0, buffer.data(), length, &moved, nullptr, timeout_ms);
  // A copy of the bytes moved rather than a resize: GCC 12 sees a resize here as a possible overflow.
  const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(std::min(moved, length));
  return {status, std::vector<uint8_t>(buffer.begin(), end)};
}

std::wstring GuidText(const GUID& g) {
  wchar_t text[40];
  std::swprintf(text, std::size(text), L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
  return text;
}

// What the handlers saw. The attach handler does what PELCORIO does with a new unit: reset pipe
// 0x81 and ask for the unit ID.
class Handlers {
 public:
  struct Attach {
    WduDevice device;
    WduDeviceInfo info;
    DWORD thread;
    uint32_t reset_status;
    uint32_t query_status;
    uint8_t unit_id;
  };

  WduEventTable Table() { return WduEventTable{&OnAttach, &OnDetach, nullptr, this}; }

  bool WaitForAttaches(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return attached_.size() >= n; });
  }
  bool WaitForDetaches(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return detached_.size() >= n; });
  }
  std::vector<Attach> attached() {
    std::lock_guard lock(mutex_);
    return attached_;
  }
  std::vector<WduDevice> detached() {
    std::lock_guard lock(mutex_);
    return detached_;
  }

 private:
  static int32_t OnAttach(WduDevice device, const WduDeviceInfo* info, void* context) {
    auto* self = static_cast<Handlers*>(context);
    Attach attach{device, *info, GetCurrentThreadId(), WDU_ResetPipe(device, kPipeAux), 0, 0};
    attach.query_status = Write(device, {0xF0});
    if (attach.query_status == WDU_OK) {
      const ReadResult reply = Read(device, 1);
      attach.query_status = reply.status;
      if (reply.bytes.size() == 1) attach.unit_id = reply.bytes[0];
    }
    std::lock_guard lock(self->mutex_);
    self->attached_.push_back(attach);
    self->changed_.notify_all();
    return 1;
  }

  static void OnDetach(WduDevice device, void* context) {
    auto* self = static_cast<Handlers*>(context);
    std::lock_guard lock(self->mutex_);
    self->detached_.push_back(device);
    self->changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Attach> attached_;
  std::vector<WduDevice> detached_;
};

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
    const WduEventTable table = handlers_.Table();
    return WDU_Init(&driver_, &match, 1, &table, options);
  }

  Handlers::Attach WaitForAttach(size_t n) {
    EXPECT_TRUE(handlers_.WaitForAttaches(n)) << "attach " << n;
    const auto attached = handlers_.attached();
    return attached.size() >= n ? attached[n - 1] : Handlers::Attach{};
  }

  FakeWinUsb& fake_;
  Handlers handlers_;
  WduDriver driver_ = 0;
};

TEST_F(KitWinUsbTest, UnitsPresentAtInitAndPluggedLaterAttachOnTheKitsThreadForeignOnesDoNot) {
  const int present = fake_.Plug(kVendorId, kProductId, 5);
  (void)fake_.Plug(kForeignVendorId, kProductId, 6);
  (void)fake_.Plug(kVendorId, kProductId + 1, 7);
  ASSERT_EQ(Init(), WDU_OK);
  // The interface that the INF registers is the one enumerated and watched.
  EXPECT_EQ(GuidText(fake_.EnumeratedGuid()), PELCOR_WINUSB_INTERFACE_GUID);
  EXPECT_EQ(GuidText(fake_.RegisteredGuid()), PELCOR_WINUSB_INTERFACE_GUID);

  const Handlers::Attach first = WaitForAttach(1);
  EXPECT_EQ(first.info.vendor_id, kVendorId);
  EXPECT_EQ(first.info.product_id, kProductId);
  EXPECT_EQ(first.reset_status, WDU_OK);
  EXPECT_EQ(first.query_status, WDU_OK);
  EXPECT_EQ(first.unit_id, 5);
  EXPECT_EQ(fake_.Resets(present, kPipeAux), 1);

  (void)fake_.Plug(kForeignVendorId, kProductId, 8);
  (void)fake_.Plug(kVendorId, kProductId, 9);
  const Handlers::Attach later = WaitForAttach(2);
  EXPECT_EQ(later.unit_id, 9);
  EXPECT_NE(later.device, first.device);
  // Handlers run on the kit's own thread: neither the caller's nor the window's, which must stay free
  // for notices while a handler waits on a transfer.
  EXPECT_NE(first.thread, GetCurrentThreadId());
  EXPECT_NE(first.thread, fake_.RegisteringThread());
  EXPECT_EQ(later.thread, first.thread);

  // A last matching unit: once it has attached, every earlier notice has been handled.
  (void)fake_.Plug(kVendorId, kProductId, 10);
  EXPECT_EQ(WaitForAttach(3).unit_id, 10);
  EXPECT_EQ(handlers_.attached().size(), 3u) << "a foreign unit was attached";
}

TEST_F(KitWinUsbTest, WithoutReportPresentOnlyLaterUnitsAttach) {
  (void)fake_.Plug(kVendorId, kProductId, 1);
  ASSERT_EQ(Init(0), WDU_OK);
  (void)fake_.Plug(kVendorId, kProductId, 2);
  EXPECT_EQ(WaitForAttach(1).unit_id, 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handlers_.attached().size(), 1u);
}

TEST_F(KitWinUsbTest, CommandsReachTheUnitAndRepliesComeBack) {
  const int unit = fake_.Plug(kVendorId, kProductId, 3);
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;

  ASSERT_EQ(Write(device, {0x10, 0x01, 0x00, 0x00, 0x00}), WDU_OK);  // start Ch1
  const ReadResult start = Read(device, 1);
  ASSERT_EQ(start.status, WDU_OK);
  EXPECT_EQ(start.bytes.size(), 1u);
  ASSERT_EQ(Write(device, {0x40, 0x01}), WDU_OK);  // FIFO count of Ch1
  const ReadResult count = Read(device, 2);
  ASSERT_EQ(count.status, WDU_OK);
  EXPECT_EQ(count.bytes.size(), 2u);

  const std::vector<std::vector<uint8_t>> expected{{0xF0}, {0x10, 0x01, 0x00, 0x00, 0x00}, {0x40, 0x01}};
  EXPECT_EQ(fake_.Commands(unit), expected);
}

// WinUSB keeps what a read had no room for and hands it to the next read unless the pipe's
// policies say otherwise: a reply longer than asked for must fail its own read and shift no later one.
TEST_F(KitWinUsbTest, AnOverLongReplyFailsItsOwnReadAndShiftsNoLaterReply) {
  (void)fake_.Plug(kVendorId, kProductId, 7);
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;

  ASSERT_EQ(Write(device, {0x40, 0x01}), WDU_OK);  // FIFO count: a 2-byte reply
  EXPECT_EQ(Read(device, 1).status, WDU_E_IO);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Write(device, {0xF0}), WDU_OK);
    const ReadResult id = Read(device, 1);
    EXPECT_EQ(id.status, WDU_OK);
    EXPECT_EQ(id.bytes, std::vector<uint8_t>{7});
    ASSERT_EQ(Write(device, {0x40, 0x01}), WDU_OK);
    const ReadResult count = Read(device, 2);
    EXPECT_EQ(count.status, WDU_OK);
    EXPECT_EQ(count.bytes, (std::vector<uint8_t>{0, 0}));
  }
}

// The timeout is the kit's own: WinUSB's pipe policy stays at "no limit".
TEST_F(KitWinUsbTest, ReadWithoutReplyTimesOutAndTheUnitStillAnswers) {
  (void)fake_.Plug(kVendorId, kProductId, 4);
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(device, 1, 200).status, WDU_E_TIMEOUT);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);

  ASSERT_EQ(Write(device, {0xF0}), WDU_OK);
  const ReadResult reply = Read(device, 1);
  EXPECT_EQ(reply.status, WDU_OK);
  EXPECT_EQ(reply.bytes, std::vector<uint8_t>{4});
}

TEST_F(KitWinUsbTest, UnitPulledDuringAReadEndsTheReadDetachesAndLeavesAStaleHandle) {
  const int unit = fake_.Plug(kVendorId, kProductId, 2);
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;
  ASSERT_EQ(fake_.OpenFiles(), 1);
  ASSERT_EQ(fake_.OpenInterfaces(), 1);

  auto read = std::async(std::launch::async, [device] {
    const auto started = std::chrono::steady_clock::now();
    const uint32_t status = Read(device, 1).status;  // no command: waits for the full 30 s at most
    return std::make_pair(status, std::chrono::steady_clock::now() - started);
  });
  ASSERT_TRUE(fake_.WaitForWaitingRead(unit, kPipeReply, 5000ms));
  fake_.Unplug(unit);

  ASSERT_EQ(read.wait_for(kDeadline), std::future_status::ready);
  const auto [status, took] = read.get();
  EXPECT_EQ(status, WDU_E_NO_DEVICE) << "a read that the removal aborted";
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(handlers_.WaitForDetaches(1));
  EXPECT_EQ(handlers_.detached(), std::vector<WduDevice>{device});

  // The handle stays safe to pass, and the unit's handles are given back.
  EXPECT_EQ(Write(device, {0xF0}), WDU_E_NO_DEVICE);
  EXPECT_EQ(Read(device, 1).status, WDU_E_NO_DEVICE);
  EXPECT_EQ(WDU_ResetPipe(device, kPipeAux), WDU_E_NO_DEVICE);
  EXPECT_EQ(fake_.OpenInterfaces(), 0);
  EXPECT_EQ(fake_.OpenFiles(), 0);

  // Plugged in again, it is a new device with a new handle.
  fake_.Replug(unit);
  EXPECT_NE(WaitForAttach(2).device, device);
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
  const WduDevice device = WaitForAttach(1).device;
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
  EXPECT_EQ(WaitForAttach(1).unit_id, 2);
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
  std::vector<uint8_t> ids;
  for (const auto& attach : handlers_.attached()) ids.push_back(attach.unit_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint8_t>{2, 3}));
  EXPECT_EQ(fake_.OpenFiles(), 2) << "a unit that could not be started kept its file";

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handlers_.attached().size(), 2u);
  fake_.Release(held);
  EXPECT_EQ(WaitForAttach(3).unit_id, 1);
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
  EXPECT_EQ(WaitForAttach(1).unit_id, 5);
}

// Disabling the unit in Device Manager (or updating or removing its driver) asks every program
// with a handle on it to let go first; a handle kept open blocks it.
TEST_F(KitWinUsbTest, ARemovalRequestClosesTheHandleAndDetachesTheUnit) {
  const int unit = fake_.Plug(kVendorId, kProductId, 3);
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;
  EXPECT_EQ(fake_.HandleRegistrations(), 1);

  EXPECT_TRUE(fake_.RequestRemoval(unit)) << "the kit's open handle blocked the removal";
  ASSERT_TRUE(handlers_.WaitForDetaches(1));
  EXPECT_EQ(handlers_.detached(), std::vector<WduDevice>{device});
  EXPECT_EQ(Write(device, {0xF0}), WDU_E_NO_DEVICE);
  EXPECT_EQ(fake_.OpenFiles(), 0);
  EXPECT_EQ(fake_.OpenInterfaces(), 0);
  EXPECT_EQ(fake_.HandleRegistrations(), 0);

  // Enabled again: a new device.
  fake_.Replug(unit);
  EXPECT_NE(WaitForAttach(2).device, device);
}

// Another program vetoes the removal: the unit stays, and the kit opens it again.
TEST_F(KitWinUsbTest, ARemovalVetoedElsewhereOpensTheUnitAgain) {
  const int unit = fake_.Plug(kVendorId, kProductId, 3);
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;

  EXPECT_FALSE(fake_.RequestRemoval(unit, true));
  ASSERT_TRUE(handlers_.WaitForDetaches(1));
  const Handlers::Attach again = WaitForAttach(2);
  EXPECT_NE(again.device, device);
  EXPECT_EQ(again.unit_id, 3);
  EXPECT_EQ(fake_.OpenFiles(), 1);
  EXPECT_EQ(fake_.HandleRegistrations(), 1);
}

TEST_F(KitWinUsbTest, UninitEndsTheWatchAndReleasesEverything) {
  (void)fake_.Plug(kVendorId, kProductId, 1);
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;
  EXPECT_EQ(fake_.Registrations(), 1);
  EXPECT_EQ(fake_.HandleRegistrations(), 1);

  ASSERT_EQ(WDU_Uninit(driver_), WDU_OK);
  driver_ = 0;
  EXPECT_EQ(fake_.Registrations(), 0);
  EXPECT_EQ(fake_.HandleRegistrations(), 0);
  EXPECT_EQ(fake_.OpenInterfaces(), 0);
  EXPECT_EQ(fake_.OpenFiles(), 0);
  EXPECT_EQ(fake_.OpenDeviceLists(), 0);
  EXPECT_EQ(Write(device, {0xF0}), WDU_E_NO_DEVICE);

  // Nothing watches any more: a unit plugged now reaches no handler.
  (void)fake_.Plug(kVendorId, kProductId, 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handlers_.attached().size(), 1u);

  // And the next connection finds both.
  ASSERT_EQ(Init(), WDU_OK);
  EXPECT_TRUE(handlers_.WaitForAttaches(3));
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
    const WduDevice device = WaitForAttach(late ? 2 : 1).device;
    if (late) fake_.DelayNextReadPastAbort(unit);
    auto read = std::async(std::launch::async, [device] { return Read(device, 1).status; });
    ASSERT_TRUE(fake_.WaitForWaitingRead(unit, kPipeReply, 5000ms));

    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(WDU_Uninit(driver_), WDU_OK);
    driver_ = 0;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the close waited for the read's timeout";
    ASSERT_EQ(read.wait_for(kDeadline + 30s), std::future_status::ready);
    EXPECT_EQ(read.get(), WDU_E_NO_DEVICE);
    EXPECT_EQ(fake_.OpenInterfaces(), 0) << "freed under the read";
    EXPECT_EQ(fake_.OpenFiles(), 0);
  }
}

}  // namespace
}  // namespace kit_winusb_test
