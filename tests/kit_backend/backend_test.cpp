// What the kit's core asks of every backend (platform/wdapi1021/src/backend.h), seen through the C
// API: units present at WDU_Init and plugged later are attached on the kit's thread and no foreign
// device is; commands reach the unit and its replies come back, an over-long reply failing its own
// read; a read without a reply times out; a unit pulled out ends its read, is detached and leaves a
// stale handle; WDU_Uninit ends it all. One typed suite, run on each backend this platform has.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "buses.h"
#include "kit_events.h"
#include "pelcor_config.h"
#include "virtual_unit.h"
#include "wait_for.h"
#include "wdapi1021.h"

namespace kit_backend_test {
namespace {

using namespace std::chrono_literals;
using pelcor::testing::KitEvents;
using pelcor::testing::kPipeAux;
using pelcor::testing::kWaitDeadline;
using pelcor::testing::Read;
using pelcor::testing::ReadResult;
using pelcor::testing::Write;

constexpr uint16_t kVendorId = PELCOR_VENDOR_ID;
constexpr uint16_t kForeignVendorId = kVendorId ^ 0x0F0F;

template <class Bus>
class KitBackend : public ::testing::Test {
 protected:
  ~KitBackend() override {
    if (driver_ != 0) (void)WDU_Uninit(driver_);  // a failed test may leave it open
  }

  uint32_t Init(uint32_t options = WDU_INIT_REPORT_PRESENT) {
    bus_.BeforeInit();
    const WduMatch match{kVendorId, kProductId, 0, 0, {0, 0}};
    return WDU_Init(&driver_, &match, 1, &events_.table(), options);
  }

  // A read started on another thread, for a unit pulled or a connection closed under it.
  std::future<ReadResult> ReadInFlight(WduDevice device, int unit, uint32_t timeout_ms) {
    auto read = std::async(std::launch::async, [device, timeout_ms] { return Read(device, 1, timeout_ms); });
    EXPECT_TRUE(bus_.WaitForWaitingRead(unit)) << "the read never reached the unit";
    return read;
  }

  Bus bus_;
  KitEvents events_;
  WduDriver driver_ = 0;
};

using Backends = ::testing::Types<
#if defined(PELCOR_KIT_TEST_LIBUSB)
    LibusbUnits,
#endif
#if defined(PELCOR_KIT_TEST_WINUSB)
    WinUsbUnits,
#endif
    VirtualUnits>;
TYPED_TEST_SUITE(KitBackend, Backends);

TYPED_TEST(KitBackend, UnitsPresentAndPluggedLaterAttachOnTheKitsThreadForeignOnesDoNot) {
  auto& bus = this->bus_;
  auto& events = this->events_;
  std::vector<int> foreign;
  const int present = bus.Plug(5);
  if constexpr (TypeParam::kForeignDevices) {
    foreign.push_back(bus.Plug(6, kForeignVendorId));
    foreign.push_back(bus.Plug(7, kVendorId, kProductId + 1));
  }
  ASSERT_EQ(this->Init(), WDU_OK);
  ASSERT_NE(this->driver_, 0u);

  const KitEvents::Attach first = events.WaitForAttach(1);
  EXPECT_NE(first.device, 0u);
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_EQ(first.info.vendor_id, kVendorId);
  EXPECT_EQ(first.info.product_id, kProductId);
  EXPECT_EQ(BusPlace(first.info.bus_number, first.info.port_address), bus.PlaceOf(present));
  EXPECT_EQ(first.reset_status, WDU_OK);
  EXPECT_EQ(bus.PipeResets(present, kPipeAux), 1);
  EXPECT_EQ(first.query_status, WDU_OK);
  EXPECT_EQ(first.unit_id, 5);
  EXPECT_EQ(bus.Commands(present), (CommandList{{0xF0}}));

  // Arrivals are handled in the order of plugging: once the later unit is attached, the foreign
  // device plugged before it has had its turn.
  if constexpr (TypeParam::kForeignDevices) foreign.push_back(bus.Plug(8, kForeignVendorId));
  const int later = bus.Plug(9);
  const KitEvents::Attach second = events.WaitForAttach(2);
  EXPECT_EQ(second.query_status, WDU_OK);
  EXPECT_EQ(second.unit_id, 9);
  EXPECT_EQ(second.info.vendor_id, kVendorId);
  EXPECT_EQ(second.info.product_id, kProductId);
  EXPECT_NE(second.device, 0u);
  EXPECT_EQ(BusPlace(second.info.bus_number, second.info.port_address), bus.PlaceOf(later));
  EXPECT_NE(second.device, first.device);
  EXPECT_EQ(second.thread, first.thread) << "one event thread handles every unit";
  EXPECT_EQ(bus.PipeResets(later, kPipeAux), 1);

  (void)bus.Plug(10);
  EXPECT_EQ(events.WaitForAttach(3).unit_id, 10);
  EXPECT_EQ(events.attached().size(), 3u) << "a foreign device was attached";
  for (const int device : foreign) EXPECT_TRUE(bus.Untouched(device)) << "foreign device " << device;
}

TYPED_TEST(KitBackend, WithoutReportPresentOnlyLaterUnitsAttach) {
  (void)this->bus_.Plug(1);
  ASSERT_EQ(this->Init(0), WDU_OK);
  (void)this->bus_.Plug(2);
  (void)this->bus_.Plug(3);
  // Events are handled in order: once the third unit is in, the first would have been.
  ASSERT_TRUE(this->events_.WaitForAttaches(2));
  const std::vector<KitEvents::Attach> attached = this->events_.attached();
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(attached[0].unit_id, 2);
  EXPECT_EQ(attached[1].unit_id, 3);
}

TYPED_TEST(KitBackend, CommandsReachTheUnitAndItsRepliesComeBack) {
  const int unit = this->bus_.Plug(3);
  ASSERT_EQ(this->Init(), WDU_OK);
  const WduDevice device = this->events_.WaitForAttach(1).device;

  // The replies must be the device model's own answers to the same commands; with no input
  // signal they do not depend on time.
  wdapi::virt::VirtualUnit reference(3, {0.0, 0.0, 0.0});
  const CommandList commands = {
      {0x10, 1, 0, 2, 1},  // start Ch1: rising edge, 1/100, 1 µs
      {0x40, 1},           // FIFO count of Ch1
      {0x50, 1, 4},        // read up to 4 entries of Ch1
      {0x20, 1},           // stop Ch1
  };
  for (const auto& command : commands) {
    reference.Command(command, 0);
    const std::vector<uint8_t> expected = reference.TakeReply();
    ASSERT_EQ(Write(device, command), WDU_OK) << "command " << int{command[0]};
    const ReadResult reply = Read(device, 64);
    EXPECT_EQ(reply.status, WDU_OK) << "command " << int{command[0]};
    EXPECT_EQ(reply.bytes, expected) << "command " << int{command[0]};
  }
  CommandList seen = {{0xF0}};
  seen.insert(seen.end(), commands.begin(), commands.end());
  EXPECT_EQ(this->bus_.Commands(unit), seen);
}

// A reply longer than the read's buffer is a bus error, not a short success, and what the read had
// no room for is not handed to the next one.
TYPED_TEST(KitBackend, AnOverLongReplyFailsItsOwnReadAndShiftsNoLaterReply) {
  (void)this->bus_.Plug(7);
  ASSERT_EQ(this->Init(), WDU_OK);
  const WduDevice device = this->events_.WaitForAttach(1).device;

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

// The timeout is the caller's: a read with nothing to answer ends with it, and the unit answers
// the next command as ever.
TYPED_TEST(KitBackend, ReadWithoutReplyTimesOutAndTheUnitStillAnswers) {
  (void)this->bus_.Plug(7);
  ASSERT_EQ(this->Init(), WDU_OK);
  const WduDevice device = this->events_.WaitForAttach(1).device;

  // Nothing asked yet; then a command the unit does not know, which it leaves unanswered.
  const auto started = std::chrono::steady_clock::now();
  ReadResult reply = Read(device, 1, 200);
  [[maybe_unused]] const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.status, WDU_E_TIMEOUT);
  EXPECT_TRUE(reply.bytes.empty());
  if constexpr (TypeParam::kReadsWait) {
    EXPECT_GE(took, 150ms) << "ended before its timeout";
    EXPECT_LT(took, 5s);
  }
  ASSERT_EQ(Write(device, {0x77}), WDU_OK);
  EXPECT_EQ(Read(device, 1, 200).status, WDU_E_TIMEOUT);

  ASSERT_EQ(Write(device, {0xF0}), WDU_OK);
  reply = Read(device, 1);
  EXPECT_EQ(reply.status, WDU_OK);
  EXPECT_EQ(reply.bytes, std::vector<uint8_t>{7});
}

TYPED_TEST(KitBackend, UnitPulledOutEndsItsReadIsDetachedAndLeavesAStaleHandle) {
  auto& bus = this->bus_;
  auto& events = this->events_;
  // The detach handler is told of a handle whose transfers already fail.
  events.on_detach = [](WduDevice d) { return Write(d, {0xF0}); };
  const int unit = bus.Plug(4);
  ASSERT_EQ(this->Init(), WDU_OK);
  const WduDevice device = events.WaitForAttach(1).device;
  bus.ExpectHeldWhileOpen();

  // A read waiting at the unit when it goes ends at once, not at its timeout.
  if constexpr (TypeParam::kReadsWait) {
    auto in_flight = this->ReadInFlight(device, unit, pelcor::testing::kTransferTimeoutMs);
    bus.Unplug(unit);
    ASSERT_EQ(in_flight.wait_for(kWaitDeadline), std::future_status::ready);
    EXPECT_EQ(in_flight.get().status, WDU_E_NO_DEVICE);
  } else {
    bus.Unplug(unit);
  }

  ASSERT_TRUE(events.WaitForDetaches(1));
  const KitEvents::Detach detach = events.detached().at(0);
  EXPECT_EQ(detach.device, device);
  EXPECT_NE(detach.thread, std::this_thread::get_id());
  EXPECT_EQ(detach.transfer_status, WDU_E_NO_DEVICE);
  EXPECT_EQ(events.detached().size(), 1u);
  EXPECT_EQ(Write(device, {0xF0}), WDU_E_NO_DEVICE);
  EXPECT_EQ(Read(device, 1).status, WDU_E_NO_DEVICE);
  EXPECT_EQ(WDU_ResetPipe(device, kPipeAux), WDU_E_NO_DEVICE);
  bus.ExpectReleased(unit);

  // Back in: a new device with a new handle; the old handle stays dead.
  bus.Replug(unit);
  const KitEvents::Attach again = events.WaitForAttach(2);
  EXPECT_EQ(again.query_status, WDU_OK);
  EXPECT_EQ(again.unit_id, 4);
  EXPECT_NE(again.device, device);
  EXPECT_EQ(Write(device, {0xF0}), WDU_E_NO_DEVICE);
}

// WDU_Uninit closes the devices under a transfer that waits, gives back what the backend holds,
// and no handler runs after it; handles go stale and stay so in the next connection, which finds
// the units again, also one plugged while none was open.
TYPED_TEST(KitBackend, UninitEndsTheConnectionAndItsHandlesStayStale) {
  auto& bus = this->bus_;
  auto& events = this->events_;
  [[maybe_unused]] const int unit = bus.Plug(1);
  ASSERT_EQ(this->Init(), WDU_OK);
  const WduDevice device = events.WaitForAttach(1).device;
  bus.ExpectHeldWhileOpen();

  std::future<ReadResult> in_flight;
  if constexpr (TypeParam::kReadsWait) in_flight = this->ReadInFlight(device, unit, 2000);
  ASSERT_EQ(WDU_Uninit(this->driver_), WDU_OK);
  this->driver_ = 0;
  events.Close();
  if constexpr (TypeParam::kReadsWait) {
    ASSERT_EQ(in_flight.wait_for(kWaitDeadline), std::future_status::ready);
    const uint32_t status = in_flight.get().status;
    EXPECT_TRUE(status == WDU_E_TIMEOUT || status == WDU_E_NO_DEVICE) << status;
  }
  bus.ExpectNothingHeld();
  EXPECT_EQ(Write(device, {0xF0}), WDU_E_NO_DEVICE);
  EXPECT_EQ(WDU_ResetPipe(device, kPipeAux), WDU_E_NO_DEVICE);

  // Nothing watches any more: a unit plugged now reaches no handler.
  (void)bus.Plug(2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.calls_after_close(), 0);
  EXPECT_EQ(events.attached().size(), 1u);

  // The next connection finds both; the old handle stays stale beside the new ones.
  events.Reopen();
  ASSERT_EQ(this->Init(), WDU_OK);
  ASSERT_TRUE(events.WaitForAttaches(3));
  const std::vector<KitEvents::Attach> attached = events.attached();
  ASSERT_EQ(attached.size(), 3u);
  for (size_t i = 1; i < attached.size(); ++i) {
    EXPECT_NE(attached[i].device, device) << "a handle given again";
    EXPECT_EQ(Write(attached[i].device, {0xF0}), WDU_OK) << "unit " << attached[i].unit_id;
    EXPECT_EQ(Read(attached[i].device, 1).bytes,
              std::vector<uint8_t>{static_cast<uint8_t>(attached[i].unit_id)});
  }
  EXPECT_EQ(Write(device, {0xF0}), WDU_E_NO_DEVICE);
}

}  // namespace
}  // namespace kit_backend_test
