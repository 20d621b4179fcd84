// The kit's C API over its USB backend: real libusb against units emulated on a umockdev bus.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulated_unit.h"
#include "pelcor_config.h"
#include "virtual_unit.h"
#include "wdapi1021.h"

namespace kit_libusb_test {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kVendorId = PELCOR_VENDOR_ID;
constexpr uint16_t kForeignVendorId = kVendorId ^ 0x0F0F;
constexpr uint16_t kProductId = 0x0020;
constexpr uint32_t kPipeCommand = 0x02;
constexpr uint32_t kPipeReply = 0x83;
constexpr uint32_t kPipeAux = 0x81;
// Long enough for a loaded machine; a transfer that should fail sooner never waits this long.
constexpr uint32_t kTransferTimeoutMs = 20000;
constexpr auto kDeadline = 10s;

uint32_t Write(WduDevice device, std::vector<uint8_t> bytes) {
  uint32_t moved = 0;
  std::array<uint8_t, 8> setup{};
  return WDU_Transfer(device, kPipeCommand, WDU_DIR_WRITE, 0, bytes.data(),
                      static_cast<uint32_t>(bytes.size()), &moved, setup.data(), kTransferTimeoutMs);
}

struct ReadResult {
  uint32_t status;
  std::vector<uint8_t> bytes;  // the bytes moved
};

ReadResult Read(WduDevice device, uint32_t length, uint32_t timeout_ms = kTransferTimeoutMs) {
  std::vector<uint8_t> buffer(length);
  uint32_t moved = 0;
  std::array<uint8_t, 8> setup{};
  const uint32_t status = WDU_Transfer(device, kPipeReply, WDU_DIR_READ, 0, buffer.data(), length, &moved,
                                       setup.data(), timeout_ms);
  buffer.resize(moved);
  return {status, buffer};
}

// The process's threads by id. Threads of earlier tests may still be ending, so a test compares
// sets: a thread that is new afterwards is one left behind.
std::set<int> Threads() {
  std::set<int> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
    }
    closedir(tasks);
  }
  return ids;
}

// The names of the threads that are new since `before`, for a failure message; empty if none.
// GLib's worker thread "gmain" is left out: umockdev starts it on first use and it lasts as long as
// the process.
std::string NewThreads(const std::set<int>& before) {
  std::set<int> fresh;
  std::ranges::set_difference(Threads(), before, std::inserter(fresh, fresh.end()));
  std::string names;
  for (int id : fresh) {
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "gmain") names += name + " ";
  }
  return names;
}

// What the kit's handlers saw. The attach handler does what the access library does with a new
// unit: reset pipe 0x81 and ask for the unit ID.
class Handlers {
 public:
  struct Attach {
    WduDevice device;
    WduDeviceInfo info;
    std::thread::id thread;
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
  size_t attach_count() { return attached().size(); }
  // From here on a handler call is a fault.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  int calls_after_close() {
    std::lock_guard lock(mutex_);
    return calls_after_close_;
  }

 private:
  static int32_t OnAttach(WduDevice device, const WduDeviceInfo* info, void* context) {
    auto* self = static_cast<Handlers*>(context);
    Attach attach{device, *info, std::this_thread::get_id(), WDU_ResetPipe(device, kPipeAux), 0, 0};
    attach.query_status = Write(device, {0xF0});
    if (attach.query_status == WDU_OK) {
      const ReadResult reply = Read(device, 1);
      attach.query_status = reply.status;
      if (reply.bytes.size() == 1) attach.unit_id = reply.bytes[0];
    }
    std::lock_guard lock(self->mutex_);
    self->calls_after_close_ += self->closed_ ? 1 : 0;
    self->attached_.push_back(attach);
    self->changed_.notify_all();
    return 1;
  }

  static void OnDetach(WduDevice device, void* context) {
    auto* self = static_cast<Handlers*>(context);
    std::lock_guard lock(self->mutex_);
    self->calls_after_close_ += self->closed_ ? 1 : 0;
    self->detached_.push_back(device);
    self->changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Attach> attached_;
  std::vector<WduDevice> detached_;
  bool closed_ = false;
  int calls_after_close_ = 0;
};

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
    const WduEventTable table = handlers_.Table();
    return WDU_Init(&driver_, &match, 1, &table, WDU_INIT_REPORT_PRESENT);
  }

  // Waits for the n-th attach (1-based) and returns it.
  Handlers::Attach WaitForAttach(size_t n) {
    EXPECT_TRUE(handlers_.WaitForAttaches(n)) << "attach " << n;
    const auto attached = handlers_.attached();
    return attached.size() >= n ? attached[n - 1] : Handlers::Attach{};
  }

  EmulatedBus bus_;  // before any libusb context, i.e. before WDU_Init
  std::list<EmulatedUnit> units_;
  Handlers handlers_;
  WduDriver driver_ = 0;
};

TEST_F(KitUsbTest, UnitsPresentAtInitAndPluggedLaterAreAttachedOthersAreNot) {
  EmulatedUnit& present = AddUnit(2, 5);
  EmulatedUnit& foreign_present = AddUnit(3, 5, kForeignVendorId);
  present.Plug();
  foreign_present.Plug();
  ASSERT_EQ(Init(), WDU_OK);
  ASSERT_NE(driver_, 0u);

  const Handlers::Attach first = WaitForAttach(1);
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_EQ(first.info.vendor_id, kVendorId);
  EXPECT_EQ(first.info.product_id, kProductId);
  EXPECT_EQ(first.info.bus_number, 1);
  EXPECT_EQ(first.info.port_address, 2);
  EXPECT_EQ(first.reset_status, WDU_OK);
  EXPECT_EQ(present.ClearHalts(0x81), 1);
  EXPECT_EQ(first.query_status, WDU_OK);
  EXPECT_EQ(first.unit_id, 5);
  EXPECT_EQ(present.Commands(), (std::vector<std::vector<uint8_t>>{{0xF0}}));

  // Hotplug events are handled in the order of plugging: once the later unit is attached, the
  // foreign device plugged before it has had its turn.
  EmulatedUnit& foreign_later = AddUnit(4, 6, kForeignVendorId);
  EmulatedUnit& later = AddUnit(5, 9);
  foreign_later.Plug();
  later.Plug();
  const Handlers::Attach second = WaitForAttach(2);
  EXPECT_EQ(second.query_status, WDU_OK);
  EXPECT_EQ(second.unit_id, 9);
  EXPECT_EQ(second.info.port_address, 5);
  EXPECT_NE(second.device, first.device);
  EXPECT_EQ(later.ClearHalts(0x81), 1);

  EXPECT_EQ(handlers_.attach_count(), 2u);
  for (EmulatedUnit* foreign : {&foreign_present, &foreign_later}) {
    EXPECT_EQ(foreign->Claims(), 0);
    EXPECT_TRUE(foreign->Commands().empty());
  }
}

TEST_F(KitUsbTest, CommandsReachTheUnitAndItsRepliesComeBack) {
  EmulatedUnit& unit = AddUnit(2, 3);
  unit.Plug();
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;

  // The replies must be the device model's own answers to the same commands; with no input
  // signal they do not depend on time.
  wdapi::virt::VirtualUnit reference(3, {0.0, 0.0, 0.0});
  const std::vector<std::vector<uint8_t>> commands = {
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
  std::vector<std::vector<uint8_t>> seen = {{0xF0}};
  seen.insert(seen.end(), commands.begin(), commands.end());
  EXPECT_EQ(unit.Commands(), seen);

  // A reply longer than the read's buffer is a bus error, not a short success.
  ASSERT_EQ(Write(device, {0x40, 1}), WDU_OK);
  EXPECT_EQ(Read(device, 1).status, WDU_E_IO);
}

TEST_F(KitUsbTest, ReadWithoutReplyTimesOutAndTheUnitStillAnswers) {
  EmulatedUnit& unit = AddUnit(2, 7);
  unit.Plug();
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;

  // Nothing asked yet; then a command the unit does not know, which it leaves unanswered.
  ReadResult reply = Read(device, 1, 200);
  EXPECT_EQ(reply.status, WDU_E_TIMEOUT);
  EXPECT_TRUE(reply.bytes.empty());
  ASSERT_EQ(Write(device, {0x77}), WDU_OK);
  EXPECT_EQ(Read(device, 1, 200).status, WDU_E_TIMEOUT);

  ASSERT_EQ(Write(device, {0xF0}), WDU_OK);
  reply = Read(device, 1);
  EXPECT_EQ(reply.status, WDU_OK);
  EXPECT_EQ(reply.bytes, std::vector<uint8_t>{7});
}

TEST_F(KitUsbTest, PulledOutUnitIsDetachedAndItsHandleFails) {
  EmulatedUnit& unit = AddUnit(2, 4);
  unit.Plug();
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;

  // A read waiting at the unit when it goes ends at once, not at its timeout.
  ReadResult in_flight{};
  std::jthread reader([&] { in_flight = Read(device, 1); });
  ASSERT_TRUE(unit.WaitForWaitingRead(0x83, kDeadline));
  unit.Unplug();
  reader.join();
  EXPECT_EQ(in_flight.status, WDU_E_NO_DEVICE);

  ASSERT_TRUE(handlers_.WaitForDetaches(1));
  EXPECT_EQ(handlers_.detached(), std::vector<WduDevice>{device});
  EXPECT_EQ(Write(device, {0xF0}), WDU_E_NO_DEVICE);
  EXPECT_EQ(Read(device, 1).status, WDU_E_NO_DEVICE);
  EXPECT_EQ(WDU_ResetPipe(device, kPipeAux), WDU_E_NO_DEVICE);

  // Back in: a new device with a new handle; the old handle stays dead.
  unit.Plug();
  const Handlers::Attach again = WaitForAttach(2);
  EXPECT_EQ(again.query_status, WDU_OK);
  EXPECT_EQ(again.unit_id, 4);
  EXPECT_NE(again.device, device);
  EXPECT_EQ(Write(device, {0xF0}), WDU_E_NO_DEVICE);
}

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
  const Handlers::Attach free_unit = WaitForAttach(1);
  const std::string notices = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(free_unit.unit_id, 3);
  EXPECT_EQ(handlers_.attach_count(), 1u);
  EXPECT_EQ(held.Claims() + also_held.Claims(), 0);
  EXPECT_EQ(notices,
            "wdapi1021: a PELCOR-Z unit was found but cannot be opened: another program has it open.\n");

  held.SetClaimedElsewhere(false);
  held.Unplug();
  held.Plug();
  EXPECT_EQ(WaitForAttach(2).unit_id, 1);
}

TEST_F(KitUsbTest, UninitEndsEveryThreadAndNoHandlerRunsAfterIt) {
  EmulatedUnit& unit = AddUnit(2, 1);
  unit.Plug();
  const std::set<int> threads_before = Threads();
  ASSERT_EQ(Init(), WDU_OK);
  const WduDevice device = WaitForAttach(1).device;
  EXPECT_NE(NewThreads(threads_before), "");  // the kit's and libusb's

  // WDU_Uninit while a transfer waits at the unit: it closes the device under the transfer.
  ReadResult in_flight{};
  std::jthread reader([&] { in_flight = Read(device, 1, 2000); });
  ASSERT_TRUE(unit.WaitForWaitingRead(0x83, kDeadline));
  ASSERT_EQ(WDU_Uninit(driver_), WDU_OK);
  handlers_.Close();
  reader.join();
  EXPECT_TRUE(in_flight.status == WDU_E_TIMEOUT || in_flight.status == WDU_E_NO_DEVICE) << in_flight.status;
  EXPECT_EQ(unit.Outstanding(), 0);  // the handle was not closed under the transfer
  driver_ = 0;

  EXPECT_EQ(NewThreads(threads_before), "");
  EXPECT_EQ(Write(device, {0xF0}), WDU_E_NO_DEVICE);
  EXPECT_EQ(handlers_.calls_after_close(), 0);
}

}  // namespace
}  // namespace kit_libusb_test
