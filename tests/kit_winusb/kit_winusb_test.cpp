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

TEST_F(KitWinUsbTest, CommandsReachTheUnitRepliesComeBackAndTheTimeoutIsThePipesPolicy) {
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
  // Set once per pipe while the timeout stays the same.
  EXPECT_EQ(fake_.TimeoutPolicies(unit, kPipeCommand), std::vector<ULONG>{kTransferTimeoutMs});
  EXPECT_EQ(fake_.TimeoutPolicies(unit, kPipeReply), std::vector<ULONG>{kTransferTimeoutMs});

  // A reply longer than the buffer fails the read, as an overflow on the wire does.
  ASSERT_EQ(Write(device, {0x40, 0x01}), WDU_OK);
  EXPECT_EQ(Read(device, 1).status, WDU_E_IO);
}

TEST_F(KitWinUsbTest, ReadWithoutReplyTimesOutAndTheUnitStillAnswers) {
  const int unit = fake_.Plug(kVendorId, kProductId, 4);
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(device, 1, 200).status, WDU_E_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_EQ(fake_.TimeoutPolicies(unit, kPipeReply), (std::vector<ULONG>{kTransferTimeoutMs, 200}));

  ASSERT_EQ(Write(device, {0xF0}), WDU_OK);
  const ReadResult reply = Read(device, 1);
  EXPECT_EQ(reply.status, WDU_OK);
  EXPECT_EQ(reply.bytes, std::vector<uint8_t>{4});
  EXPECT_EQ(fake_.TimeoutPolicies(unit, kPipeReply),
            (std::vector<ULONG>{kTransferTimeoutMs, 200, kTransferTimeoutMs}));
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
  EXPECT_EQ(status, WDU_E_NO_DEVICE);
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
  (void)fake_.Plug(kVendorId, kProductId, 2);
  EXPECT_NE(WaitForAttach(2).device, device);
}

TEST_F(KitWinUsbTest, UnitsThatCannotBeOpenedAreSkippedAndGiveBackWhatTheyTook) {
  ASSERT_EQ(Init(), WDU_OK);
  fake_.FailNextOpen(ERROR_ACCESS_DENIED);  // another program has it
  (void)fake_.Plug(kVendorId, kProductId, 1);
  fake_.FailNextInitialize(ERROR_GEN_FAILURE);
  (void)fake_.Plug(kVendorId, kProductId, 2);
  (void)fake_.Plug(kVendorId, kProductId, 3);
  EXPECT_EQ(WaitForAttach(1).unit_id, 3);
  EXPECT_EQ(handlers_.attached().size(), 1u);
  EXPECT_EQ(fake_.OpenFiles(), 1) << "a unit that could not be started kept its file";
}

TEST_F(KitWinUsbTest, UninitEndsTheWatchAndReleasesEverything) {
  (void)fake_.Plug(kVendorId, kProductId, 1);
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;
  EXPECT_EQ(fake_.Registrations(), 1);

  ASSERT_EQ(WDU_Uninit(driver_), WDU_OK);
  driver_ = 0;
  EXPECT_EQ(fake_.Registrations(), 0);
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

// A read in flight on a unit that stays plugged in is aborted, not waited for to its timeout, and
// the handles are freed only after it has ended.
TEST_F(KitWinUsbTest, UninitAbortsAReadInFlight) {
  const int unit = fake_.Plug(kVendorId, kProductId, 1);
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;
  auto read = std::async(std::launch::async, [device] { return Read(device, 1).status; });
  ASSERT_TRUE(fake_.WaitForWaitingRead(unit, kPipeReply, 5000ms));

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(WDU_Uninit(driver_), WDU_OK);
  driver_ = 0;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_EQ(read.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(read.get(), WDU_E_NO_DEVICE);
  EXPECT_EQ(fake_.OpenInterfaces(), 0) << "freed under the read";
  EXPECT_EQ(fake_.OpenFiles(), 0);
}

}  // namespace
}  // namespace kit_winusb_test
