// The kit's C API over virtual units: the connection, the handle table, the event thread, faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit_test_support.h"

namespace wdapi::virt {
namespace {

using test::KitEvents;
using test::KitFixture;

class Kit : public KitFixture {};

// Unit 1's attach handler rejects it, and unit 2 acts as a probe: events are handled in order, so
// once unit 2 has attached, the rejection of unit 1 is complete.
TEST_F(Kit, RejectedDeviceIsClosedAndNeverDetached) {
  // Holds the handle of the rejected device so that it can be used after the handler has returned.
  std::atomic<WduDevice> rejected{0};
  // A return of 0 rejects the device and any other value accepts it. Only unit ID 1 is rejected.
  rec_.on_attach = [&](WduDevice d, int unit_id) {
    if (unit_id != 1) return 1;
    rejected = d;
    return 0;
  };
  const UnitKey key = PlugUnit({1, {0, 0, 0}});
  ASSERT_EQ(Open(), WDU_OK);
  // Events are handled in order: once the probe has attached, the rejection is complete.
  PlugUnit({2, {0, 0, 0}});
  // Two attach calls are counted, because the rejected unit still reached the handler.
  ASSERT_TRUE(rec_.WaitForAttaches(2));
  ASSERT_NE(rejected.load(), 0u);
  uint8_t byte = 0xF0;
  // A rejected device's handle is already closed, so a transfer on it gives WDU_E_NO_DEVICE rather
  // than reaching the unit.
  EXPECT_EQ(WDU_Transfer(rejected, 0x02, WDU_DIR_WRITE, 0, &byte, 1, nullptr, nullptr, 30000),
            WDU_E_NO_DEVICE);

  // Unplugging the rejected unit must raise no detach. The later plug of a third unit, once it has
  // attached, shows that the unplug event was handled before the check.
  ASSERT_TRUE(UnplugUnit(key));
  PlugUnit({2, {0, 0, 0}});
  ASSERT_TRUE(rec_.WaitForAttaches(3));
  EXPECT_TRUE(rec_.detached().empty());
}

TEST_F(Kit, OneConnectionPerProcess) {
  ASSERT_EQ(Open(), WDU_OK);
  WduDriver second = 123;
  // A second WDU_Init while one connection is open fails, and it zeroes the caller's handle
  // (preset to 123 to show the write).
  EXPECT_EQ(WDU_Init(&second, &match_, 1, &rec_.table(), 0), WDU_E_ALREADY_OPEN);
  EXPECT_EQ(second, 0u);
  // Only the handle returned by the open connection is accepted. Neighbouring values, 0 and an
  // already closed handle all give WDU_E_BAD_DRIVER.
  EXPECT_EQ(WDU_Uninit(driver_ + 1), WDU_E_BAD_DRIVER);
  EXPECT_EQ(WDU_Uninit(0), WDU_E_BAD_DRIVER);
  EXPECT_EQ(WDU_Uninit(driver_), WDU_OK);
  EXPECT_EQ(WDU_Uninit(driver_), WDU_E_BAD_DRIVER);
  // Cleared so that TearDown does not call WDU_Uninit a second time and fail its own check.
  driver_ = 0;
}

TEST_F(Kit, InitRefusesBadArguments) {
  WduMatch reserved = match_;
  // Any nonzero reserved field makes the match record invalid.
  reserved.reserved[1] = 1;
  WduEventTable with_power = rec_.table();
  // Setting a power handler is refused, although the handler is empty.
  with_power.power = [](WduDevice, uint32_t, void*) {};
  struct Case {
    const char* what;
    bool null_driver;
    const WduMatch* matches;
    uint32_t count;
    const WduEventTable* events;
    uint32_t options;
  };
  // Every case passes options 1 except "unknown option", so each case differs from a valid call in
  // just one argument.
  const Case cases[] = {
      {"null driver", true, &match_, 1, &rec_.table(), 1},
      {"null matches", false, nullptr, 1, &rec_.table(), 1},
      {"no match record", false, &match_, 0, &rec_.table(), 1},
      {"null event table", false, &match_, 1, nullptr, 1},
      {"power handler", false, &match_, 1, &with_power, 1},
      {"unknown option", false, &match_, 1, &rec_.table(), 2},
      {"reserved field", false, &reserved, 1, &rec_.table(), 1},
  };
  for (const Case& c : cases) {
    // Preset to a nonzero value so the check below proves that a refused call writes 0.
    WduDriver driver = 77;
    EXPECT_EQ(WDU_Init(c.null_driver ? nullptr : &driver, c.matches, c.count, c.events, c.options),
              WDU_E_INVALID_ARGUMENT)
        << c.what;
    if (!c.null_driver) {
      EXPECT_EQ(driver, 0u) << c.what;
    }
  }
  // A successful Open after every refusal shows that none of them left a connection open.
  EXPECT_EQ(Open(), WDU_OK) << "a refused WDU_Init leaves no connection behind";
}

TEST_F(Kit, TransferRefusesBadArguments) {
  PlugUnit({0, {0, 0, 0}});
  ASSERT_EQ(Open(), WDU_OK);
  ASSERT_TRUE(rec_.WaitForAttaches(1));
  const WduDevice d = rec_.WaitForAttach(1).device;
  uint8_t buffer[8] = {0xF0};
  struct Case {
    const char* what;
    uint32_t pipe, direction, options;
    bool null_buffer;
    uint32_t length;
    uint32_t status;
  };
  // Pipe 0x02 is the only OUT pipe, 0x81 and 0x83 are IN pipes, and 0x03 belongs to no endpoint.
  // The last two cases are not refusals: a zero-length write with no buffer succeeds, and a read
  // on an idle pipe times out.
  const Case cases[] = {
      {"null buffer", 0x02, WDU_DIR_WRITE, 0, true, 1, WDU_E_INVALID_ARGUMENT},
      {"direction 2", 0x02, 2, 0, false, 1, WDU_E_INVALID_ARGUMENT},
      {"options", 0x02, WDU_DIR_WRITE, 1, false, 1, WDU_E_INVALID_ARGUMENT},
      {"unknown pipe", 0x03, WDU_DIR_WRITE, 0, false, 1, WDU_E_INVALID_ARGUMENT},
      {"write on an IN pipe", 0x83, WDU_DIR_WRITE, 0, false, 1, WDU_E_INVALID_ARGUMENT},
      {"read on the OUT pipe", 0x02, WDU_DIR_READ, 0, false, 1, WDU_E_INVALID_ARGUMENT},
      {"null buffer, no bytes", 0x02, WDU_DIR_WRITE, 0, true, 0, WDU_OK},
      {"unit sends nothing on 0x81", 0x81, WDU_DIR_READ, 0, false, 8, WDU_E_TIMEOUT},
  };
  for (const Case& c : cases) {
    // Preset to 99 so that every case, including the successful and timed-out ones, must report
    // zero bytes moved.
    uint32_t moved = 99;
    EXPECT_EQ(WDU_Transfer(d, c.pipe, c.direction, c.options, c.null_buffer ? nullptr : buffer, c.length,
                           &moved, nullptr, 30000),
              c.status)
        << c.what;
    EXPECT_EQ(moved, 0u) << c.what;
  }
  // Handle 0 and a handle next to the real one name no device.
  EXPECT_EQ(WDU_Transfer(0, 0x02, WDU_DIR_WRITE, 0, buffer, 1, nullptr, nullptr, 30000), WDU_E_NO_DEVICE);
  EXPECT_EQ(WDU_Transfer(d + 1, 0x02, WDU_DIR_WRITE, 0, buffer, 1, nullptr, nullptr, 30000), WDU_E_NO_DEVICE);
  // ResetPipe checks its pipe the same way Transfer does: 0x04 belongs to no endpoint.
  EXPECT_EQ(WDU_ResetPipe(d, 0x04), WDU_E_INVALID_ARGUMENT);
}

TEST_F(Kit, UninitWaitsForARunningHandlerAndDropsPendingEvents) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false;
  std::atomic<bool> uninit_done{false}, saw_close{false}, returned_early{false}, handler_done{false};
  // The handler tells the main thread that it is running, then polls its own device until
  // WDU_Uninit closes it. It then lingers and records whether WDU_Uninit had already returned.
  rec_.on_attach = [&](WduDevice device, int) {
    {
      std::lock_guard lock(gate_mu);
      entered = true;
    }
    gate_cv.notify_all();
    // WDU_Uninit has begun once the handler's own device is closed under it.
    const auto deadline = std::chrono::steady_clock::now() + test::kWaitDeadline;
    uint8_t byte = 0xF0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (WDU_Transfer(device, 0x02, WDU_DIR_WRITE, 0, &byte, 1, nullptr, nullptr, 30000) ==
          WDU_E_NO_DEVICE) {
        saw_close = true;
        break;
      }
      std::this_thread::yield();
    }
    // Linger, so that a WDU_Uninit that does not wait has every chance to return meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // uninit_done is only set after WDU_Uninit returns, so a true value here means WDU_Uninit did
    // not wait for this handler.
    returned_early = uninit_done.load();
    handler_done = true;
    return 1;
  };
  PlugUnit({0, {0, 0, 0}});
  ASSERT_EQ(Open(), WDU_OK);
  {
    std::unique_lock lock(gate_mu);
    // The test waits until the first handler is running, so that the next two plugs are queued
    // behind it and never start.
    ASSERT_TRUE(gate_cv.wait_for(lock, test::kWaitDeadline, [&] { return entered; }));
  }
  // Queued behind the running handler; WDU_Uninit must drop them.
  PlugUnit({1, {0, 0, 0}});
  PlugUnit({2, {0, 0, 0}});

  EXPECT_EQ(WDU_Uninit(driver_), WDU_OK);
  uninit_done = true;
  driver_ = 0;
  EXPECT_TRUE(saw_close.load());
  EXPECT_TRUE(handler_done.load()) << "WDU_Uninit returned while a handler was running";
  EXPECT_FALSE(returned_early.load());
  // Only the first unit was handled. The two queued plugs were dropped, and a plug made after
  // WDU_Uninit reaches no handler.
  EXPECT_EQ(rec_.attach_calls(), 1);
  PlugUnit({3, {0, 0, 0}});
  EXPECT_EQ(rec_.attach_calls(), 1);
}

// Runs one command and reads its reply through the kit with a fault queued on one pipe.
TEST_F(Kit, InjectedFaultsApplyOnceToTheNextTransferOnTheirPipe) {
  struct Case {
    const char* what;
    uint32_t pipe;
    Fault fault;
    std::vector<uint8_t> command;
    uint32_t write_status;
    uint32_t read_status;
    std::vector<uint8_t> reply;  // what the read delivers
  };
  // A failed or timed-out write leaves the unit with no command, so the read that follows times
  // out as well. Read-side faults rewrite the reply: a short reply keeps only its first bytes,
  // 0xFC07 is split into the two bytes of a count reply, and a count byte of 200 replaces the
  // count field while no entries follow.
  const std::vector<Case> cases = {
      {"write fails", 0x02, {FaultKind::kFail, 0}, {0xF0}, WDU_E_IO, WDU_E_TIMEOUT, {}},
      {"write times out", 0x02, {FaultKind::kTimeout, 0}, {0xF0}, WDU_E_TIMEOUT, WDU_E_TIMEOUT, {}},
      {"read fails", 0x83, {FaultKind::kFail, 0}, {0xF0}, WDU_OK, WDU_E_IO, {}},
      {"read times out", 0x83, {FaultKind::kTimeout, 0}, {0xF0}, WDU_OK, WDU_E_TIMEOUT, {}},
      {"short count reply", 0x83, {FaultKind::kShortReply, 1}, {0x40, 1}, WDU_OK, WDU_OK, {0x00}},
      {"empty reply", 0x83, {FaultKind::kShortReply, 0}, {0x40, 1}, WDU_OK, WDU_OK, {}},
      {"odd count byte", 0x83, {FaultKind::kCountByte, 200}, {0x50, 1, 5}, WDU_OK, WDU_OK, {0x50, 200, 0, 0}},
      {"odd count reply", 0x83, {FaultKind::kCountReply, 0xFC07}, {0x40, 1}, WDU_OK, WDU_OK, {0xFC, 0x07}},
      {"other unit ID", 0x83, {FaultKind::kUnitIdReply, 9}, {0xF0}, WDU_OK, WDU_OK, {9}},
  };
  const UnitKey key = PlugUnit({0x21, {0, 0, 0}});
  ASSERT_EQ(Open(), WDU_OK);
  ASSERT_TRUE(rec_.WaitForAttaches(1));
  const WduDevice d = rec_.WaitForAttach(1).device;

  // The lambda writes the command on 0x02, reads up to 64 bytes from 0x83, and trims the reply to
  // the number of bytes actually moved.
  auto exchange = [&](std::vector<uint8_t> command, uint32_t* write_status, std::vector<uint8_t>* reply) {
    *write_status = WDU_Transfer(d, 0x02, WDU_DIR_WRITE, 0, command.data(),
                                 static_cast<uint32_t>(command.size()), nullptr, nullptr, 30000);
    reply->assign(64, 0);
    uint32_t moved = 0;
    const uint32_t status = WDU_Transfer(d, 0x83, WDU_DIR_READ, 0, reply->data(),
                                         static_cast<uint32_t>(reply->size()), &moved, nullptr, 30000);
    reply->resize(moved);
    return status;
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(InjectFault(key, c.pipe, c.fault)) << c.what;
    uint32_t write_status = 0;
    std::vector<uint8_t> reply;
    EXPECT_EQ(exchange(c.command, &write_status, &reply), c.read_status) << c.what;
    EXPECT_EQ(write_status, c.write_status) << c.what;
    EXPECT_EQ(reply, c.reply) << c.what;
    // Spent: the same exchange now goes through untouched.
    EXPECT_EQ(exchange(c.command, &write_status, &reply), WDU_OK) << c.what;
    EXPECT_EQ(write_status, WDU_OK) << c.what;
    // The reply differs once the fault is spent, which shows that the fault was what shaped the
    // first reply.
    EXPECT_NE(reply, c.reply) << c.what;
  }
  // A fault is refused on an OUT pipe if it acts on reads, on a pipe the unit lacks, or on a unit
  // key that was never plugged.
  EXPECT_FALSE(InjectFault(key, 0x02, {FaultKind::kCountByte, 1})) << "read-side fault on the OUT pipe";
  EXPECT_FALSE(InjectFault(key, 0x05, {FaultKind::kFail, 0}));
  EXPECT_FALSE(InjectFault(key + 1000, 0x83, {FaultKind::kFail, 0}));
}

TEST_F(Kit, RecordsTheWireAndCountsPipeResets) {
  const UnitKey key = PlugUnit({0x42, {0, 0, 0}});
  // Recording is turned on before Open so that the traffic made during attach is captured too.
  ASSERT_TRUE(SetWireRecording(key, true));
  ASSERT_EQ(Open(), WDU_OK);
  ASSERT_TRUE(rec_.WaitForAttaches(1));
  const WduDevice d = rec_.WaitForAttach(1).device;
  EXPECT_EQ(ResetCount(key, 0x81), 1) << "the attach handler resets 0x81";
  uint8_t buffer[4] = {0};
  EXPECT_EQ(WDU_Transfer(d, 0x83, WDU_DIR_READ, 0, buffer, 4, nullptr, nullptr, 30000), WDU_E_TIMEOUT);

  const auto records = TakeWireRecords(key);
  // The first two records are the attach-time exchange: 0xF0 written on 0x02, and the unit ID 0x42
  // read back on 0x83. The third record is this test's timed-out read, with no bytes.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].pipe, 0x02u);
  EXPECT_FALSE(records[0].read);
  EXPECT_EQ(records[0].status, WDU_OK);
  EXPECT_EQ(records[0].bytes, (std::vector<uint8_t>{0xF0}));
  EXPECT_EQ(records[1].pipe, 0x83u);
  EXPECT_TRUE(records[1].read);
  EXPECT_EQ(records[1].bytes, (std::vector<uint8_t>{0x42}));
  EXPECT_EQ(records[2].status, WDU_E_TIMEOUT);
  EXPECT_TRUE(records[2].bytes.empty());
  // Taking the records empties them, so a second take returns nothing.
  EXPECT_TRUE(TakeWireRecords(key).empty());

  ASSERT_TRUE(SetWireRecording(key, false));
  EXPECT_EQ(WDU_Transfer(d, 0x83, WDU_DIR_READ, 0, buffer, 4, nullptr, nullptr, 30000), WDU_E_TIMEOUT);
  EXPECT_TRUE(TakeWireRecords(key).empty());
}

TEST_F(Kit, CapturesFlowThroughTheKitOnTheManualClock) {
  // Unit 0, whose first input runs at 100 Hz while the other two inputs are silent.
  const UnitKey key = PlugUnit({0, {100, 0, 0}});
  ASSERT_EQ(Open(), WDU_OK);
  ASSERT_TRUE(rec_.WaitForAttaches(1));
  const WduDevice d = rec_.WaitForAttach(1).device;
  // The start command for channel index 0, on rising edges, with no divider and timer base 1,
  // which counts in microseconds (1 µs).
  uint8_t start[5] = {0x10, 1, 0, 0, 1};
  ASSERT_EQ(WDU_Transfer(d, 0x02, WDU_DIR_WRITE, 0, start, 5, nullptr, nullptr, 30000), WDU_OK);
  uint8_t reply[12] = {0};
  ASSERT_EQ(WDU_Transfer(d, 0x83, WDU_DIR_READ, 0, reply, 1, nullptr, nullptr, 30000), WDU_OK);
  // 25 ms on the manual clock covers the 100 Hz edges at 10 ms and 20 ms, so the FIFO holds 2
  // captures.
  AdvanceClock(25'000'000);
  const auto state = InspectChannel(key, 0);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->running);
  EXPECT_EQ(state->base_timer, 1);
  EXPECT_EQ(state->fifo_count, 2);
  // Channels run from 0 to 2, so channel 3 has no state.
  EXPECT_FALSE(InspectChannel(key, 3).has_value());

  // Reads up to 2 captures from channel index 0. The reply is a 4-byte header plus 4 bytes per
  // capture, which makes 12 bytes.
  uint8_t read[3] = {0x50, 1, 2};
  ASSERT_EQ(WDU_Transfer(d, 0x02, WDU_DIR_WRITE, 0, read, 3, nullptr, nullptr, 30000), WDU_OK);
  uint32_t moved = 0;
  ASSERT_EQ(WDU_Transfer(d, 0x83, WDU_DIR_READ, 0, reply, 12, &moved, nullptr, 30000), WDU_OK);
  EXPECT_EQ(moved, 12u);
  // 10000 and 20000 µs: 0x0000'2710 and 0x0000'4E20.
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + 12),
            (std::vector<uint8_t>{0x50, 2, 0, 0, 0x00, 0x00, 0x27, 0x10, 0x00, 0x00, 0x4E, 0x20}));
}

TEST_F(Kit, MatchRecordsFilterVirtualUnits) {
  struct Case {
    const char* what;
    std::vector<WduMatch> matches;
    bool attaches;
  };
  const uint16_t vendor = PELCOR_VENDOR_ID;
  const uint16_t other_vendor = static_cast<uint16_t>(vendor + 1);
  // A zero field matches anything. A unit attaches if any one of the match records matches it, and
  // one field that differs is enough to exclude the unit.
  const std::vector<Case> cases = {
      {"vendor and product", {{vendor, PELCOR_PRODUCT_ID, 0, 0, {0, 0}}}, true},
      {"any device", {{0, 0, 0, 0, {0, 0}}}, true},
      {"vendor-specific interface", {{0, 0, 0, 0xFF, {0, 0}}}, true},
      {"second record matches", {{other_vendor, 0, 0, 0, {0, 0}}, {vendor, 0, 0, 0, {0, 0}}}, true},
      {"other vendor", {{other_vendor, PELCOR_PRODUCT_ID, 0, 0, {0, 0}}}, false},
      {"other product", {{vendor, 0x0021, 0, 0, {0, 0}}}, false},
      {"other device class", {{vendor, PELCOR_PRODUCT_ID, 3, 0, {0, 0}}}, false},
  };
  // This unit is plugged before WDU_Init, so it is reported through WDU_INIT_REPORT_PRESENT. The
  // unit named later is plugged afterwards, so a matching record must attach both.
  PlugUnit({0, {0, 0, 0}});
  for (const Case& c : cases) {
    // Counts are reset so that each case sees only its own attach calls.
    rec_.Clear();
    WduDriver driver = 0;
    ASSERT_EQ(WDU_Init(&driver, c.matches.data(), static_cast<uint32_t>(c.matches.size()), &rec_.table(),
                       WDU_INIT_REPORT_PRESENT),
              WDU_OK)
        << c.what;
    const UnitKey later = PlugUnit({1, {0, 0, 0}});
    if (c.attaches) {
      EXPECT_TRUE(rec_.WaitForAttaches(2)) << c.what;
    }
    ASSERT_TRUE(UnplugUnit(later));
    ASSERT_EQ(WDU_Uninit(driver), WDU_OK);
    if (!c.attaches) {
      EXPECT_EQ(rec_.attach_calls(), 0) << c.what;
    }
  }
}

TEST_F(Kit, EnvironmentPlugsItsUnitsOnceAndAfterUnplugAll) {
  // With the fixture's virtual backend off, the units here come only from PELCOR_VIRTUAL_UNITS.
  UseVirtualBackend(false);
  // Spaces around items are allowed. A unit given without input rates gets 10/100/1000 Hz, as the
  // message shows.
  test::ScopedEnv units("PELCOR_VIRTUAL_UNITS", " 7:0/0/0 , 8");
  // Whoever reads standard error learns that virtual units serve, once, at the first WDU_Init.
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(Open(), WDU_OK);
  const std::string first = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("unit 7 with inputs 0/0/0 Hz, unit 8 with inputs 10/100/1000 Hz"), std::string::npos)
      << first;
  // The whole announcement is a single line.
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
  ASSERT_TRUE(rec_.WaitForAttaches(2));
  EXPECT_EQ(rec_.attached()[0].unit_id, 7);
  EXPECT_EQ(rec_.attached()[1].unit_id, 8);
  ASSERT_EQ(WDU_Uninit(driver_), WDU_OK);
  driver_ = 0;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(Open(), WDU_OK);
  // Neither the second WDU_Init nor the units it would plug repeat what the first one did.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "said once";
  EXPECT_EQ(PluggedUnits().size(), 2u) << "the second WDU_Init plugs nothing more";
  ASSERT_EQ(WDU_Uninit(driver_), WDU_OK);
  driver_ = 0;

  // After UnplugAll, the next WDU_Init reads the environment again and plugs both units anew.
  UnplugAll();
  EXPECT_TRUE(PluggedUnits().empty());
  ASSERT_EQ(Open(), WDU_OK);
  EXPECT_EQ(PluggedUnits().size(), 2u);
}

TEST_F(Kit, MalformedEnvironmentSaysWhyAndPlugsNothing) {
  struct Case {
    const char* units;
    const char* latency;  // null: unset
    const char* named;    // the variable the message must name
    const char* item;     // and the bad item
  };
  // The bad cases are: an item that is not a number, a unit with only two rates, a latency that is
  // not a number, and a latency one past the largest 64-bit unsigned value.
  const Case cases[] = {
      {"7,x", nullptr, "PELCOR_VIRTUAL_UNITS", "\"x\""},
      {"7:1/2", nullptr, "PELCOR_VIRTUAL_UNITS", "\"7:1/2\""},
      {"7", "fast", "PELCOR_VIRTUAL_LATENCY_US", "\"fast\""},
      {"7", "18446744073709551616", "PELCOR_VIRTUAL_LATENCY_US", "\"18446744073709551616\""},
  };
  UseVirtualBackend(false);
  for (const Case& c : cases) {
    // Units from the environment are only plugged again after UnplugAll, so this makes each case
    // parse its own variables.
    UnplugAll();
    test::ScopedEnv units("PELCOR_VIRTUAL_UNITS", c.units);
    test::ScopedEnv latency("PELCOR_VIRTUAL_LATENCY_US", c.latency);
    ::testing::internal::CaptureStderr();
    const uint32_t status = Open();
    const std::string message = ::testing::internal::GetCapturedStderr();
    // A malformed environment does not make WDU_Init fail. It prints one line naming the variable
    // and the bad item, then plugs no unit.
    EXPECT_EQ(status, WDU_OK) << c.units;
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    EXPECT_NE(message.find(c.item), std::string::npos) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    // Nothing is plugged even when PELCOR_VIRTUAL_UNITS is valid and only the latency is bad.
    EXPECT_TRUE(PluggedUnits().empty()) << c.units;
    ASSERT_EQ(WDU_Uninit(driver_), WDU_OK);
    driver_ = 0;
  }
}

TEST_F(Kit, TransfersWorkWithLatencySet) {
  test::ScopedEnv latency("PELCOR_VIRTUAL_LATENCY_US", "2000");
  PlugUnit({0x11, {0, 0, 0}});
  ASSERT_EQ(Open(), WDU_OK);
  ASSERT_TRUE(rec_.WaitForAttaches(1));
  // With a latency set, attach still completes and reports the unit's ID.
  EXPECT_EQ(rec_.attached()[0].unit_id, 0x11);
}

TEST(OsMutex, ExcludesAndIgnoresZero) {
  EXPECT_EQ(OsMutexCreate(nullptr), WDU_E_INVALID_ARGUMENT);
  OsMutex lock = 0;
  ASSERT_EQ(OsMutexCreate(&lock), WDU_OK);
  ASSERT_NE(lock, 0u);
  int counter = 0;
  // Each thread makes 10000 increments, so a total of 20000 is reached only if the lock keeps the
  // two threads apart.
  auto work = [&] {
    for (int i = 0; i < 10000; ++i) {
      OsMutexLock(lock);
      ++counter;
      OsMutexUnlock(lock);
    }
  };
  std::thread other(work);
  work();
  other.join();
  EXPECT_EQ(counter, 20000);
  OsMutexClose(lock);
  // A zero handle is accepted by lock, unlock and close, and these calls have no effect.
  OsMutexLock(0);
  OsMutexUnlock(0);
  OsMutexClose(0);
}

}  // namespace
}  // namespace wdapi::virt
