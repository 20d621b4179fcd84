// Filing units by the ID they report, the driver connection's lifecycle, and a run with the units
// that PELCOR_VIRTUAL_UNITS describes.
#include <cstdlib>

#include "environment.h"
#include "library_fixture.h"
#include "wdapi1021.h"

namespace pelcorio_test {
namespace {

using UnitTableTest = LibraryTest;

TEST_F(UnitTableTest, ChkAcrossTheConnectionsLifecycle) {
  const virt::UnitKey unit = virt::PlugUnit(Unit(4));
  for (const int16_t id : std::array<int16_t, 4>{-1, 0, 4, 99})
    EXPECT_EQ(Pelcor_Chk(id), PELCOR_NO_DRIVER) << "before load, ID " << id;

  Pelcor_Load();
  ASSERT_TRUE(WaitForChk(4, PELCOR_OK)) << "a unit present at load is reported";
  EXPECT_EQ(virt::ResetCount(unit, 0x81), 1) << "pipe 0x81 is reset at attach";
  EXPECT_EQ(Pelcor_Chk(-1), PELCOR_BAD_PARAMETER);
  EXPECT_EQ(Pelcor_Chk(16), PELCOR_BAD_PARAMETER);
  EXPECT_EQ(Pelcor_Chk(3), PELCOR_NO_UNIT);
  EXPECT_EQ(Pelcor_Counter_Stop(4, 0), PELCOR_BAD_UNIT_ID)
      << "filed, but out of the channel functions' range";

  Pelcor_Unload();
  for (const int16_t id : std::array<int16_t, 4>{-1, 0, 4, 99})
    EXPECT_EQ(Pelcor_Chk(id), PELCOR_NO_DRIVER) << "after unload, ID " << id;
  Pelcor_Unload();  // no connection: nothing to do
  EXPECT_EQ(Pelcor_Chk(4), PELCOR_NO_DRIVER);

  Pelcor_Load();
  EXPECT_TRUE(WaitForChk(4, PELCOR_OK)) << "a second load files the unit again";
  EXPECT_EQ(virt::ResetCount(unit, 0x81), 2);
}

TEST_F(UnitTableTest, FailedLoadLeavesNoConnection) {
  // The kit has one connection per process: while another holds it, the library's WDU_Init fails.
  virt::PlugUnit(Unit(2));
  WduDriver other = 0;
  const WduMatch match{0, 0, 0, 0, {0, 0}};
  const WduEventTable no_handlers{nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(WDU_Init(&other, &match, 1, &no_handlers, 0), static_cast<uint32_t>(WDU_OK));

  Pelcor_Load();
  for (const int16_t id : std::array<int16_t, 4>{-1, 0, 2, 99})
    EXPECT_EQ(Pelcor_Chk(id), PELCOR_NO_DRIVER) << "ID " << id;
  EXPECT_EQ(Pelcor_Fifo_Cnt(2, 0, nullptr), PELCOR_BAD_PARAMETER);
  int16_t count = 0;
  EXPECT_EQ(Pelcor_Fifo_Cnt(2, 0, &count), PELCOR_NO_UNIT);
  Pelcor_Unload();  // nothing to end

  EXPECT_EQ(WDU_Uninit(other), static_cast<uint32_t>(WDU_OK));
  Pelcor_Load();
  EXPECT_TRUE(WaitForChk(2, PELCOR_OK));
}

TEST_F(UnitTableTest, UnitIsFiledWhileAttached) {
  Pelcor_Load();
  const virt::UnitKey unit = PlugFiled(Unit(2));
  EXPECT_EQ(Pelcor_Chk(1), PELCOR_NO_UNIT);
  EXPECT_EQ(Pelcor_Chk(3), PELCOR_NO_UNIT);
  ASSERT_TRUE(virt::UnplugUnit(unit));
  EXPECT_TRUE(WaitForChk(2, PELCOR_NO_UNIT));
  int16_t count = 0;
  EXPECT_EQ(Pelcor_Fifo_Cnt(2, 0, &count), PELCOR_NO_UNIT);
}

TEST_F(UnitTableTest, TwoUnitsWithOneIdTheLastAttachedOwnsTheSlot) {
  Pelcor_Load();
  const virt::UnitKey first = PlugFiled(Unit(2));
  const virt::UnitKey second = virt::PlugUnit(Unit(2));
  Settle();
  ASSERT_TRUE(virt::SetWireRecording(first, true));
  ASSERT_TRUE(virt::SetWireRecording(second, true));

  ASSERT_EQ(Pelcor_Counter_Stop(2, 0), PELCOR_OK);
  EXPECT_TRUE(virt::TakeWireRecords(first).empty());
  EXPECT_EQ(virt::TakeWireRecords(second).size(), 2u) << "commands go to the unit attached last";

  ASSERT_TRUE(virt::UnplugUnit(first));
  Settle();
  EXPECT_EQ(Pelcor_Chk(2), PELCOR_OK) << "the first unit's departure leaves the slot to the second";
  ASSERT_EQ(Pelcor_Counter_Stop(2, 0), PELCOR_OK);
  EXPECT_EQ(virt::TakeWireRecords(second).size(), 2u);

  ASSERT_TRUE(virt::UnplugUnit(second));
  EXPECT_TRUE(WaitForChk(2, PELCOR_NO_UNIT));
}

TEST_F(UnitTableTest, UnitThatFailsTheIdQueryIsNotFiled) {
  struct {
    uint32_t pipe;
    virt::FaultKind kind;
  } const faults[] = {{0x02, virt::FaultKind::kFail},
                      {0x02, virt::FaultKind::kTimeout},
                      {0x83, virt::FaultKind::kFail},
                      {0x83, virt::FaultKind::kTimeout}};
  for (const auto& f : faults) {
    SCOPED_TRACE(::testing::Message() << "pipe " << f.pipe << " fault " << static_cast<int>(f.kind));
    virt::UnplugAll();
    virt::PlugUnit(Unit(1));
    // Plugged before the connection opens, so that the fault meets the attach handler's query.
    const virt::UnitKey silent = virt::PlugUnit(Unit(5));
    ASSERT_TRUE(virt::InjectFault(silent, f.pipe, {f.kind, 0}));
    Pelcor_Load();
    ASSERT_TRUE(WaitForChk(1, PELCOR_OK));
    Settle();
    EXPECT_EQ(virt::ResetCount(silent, 0x81), 1) << "the handler has seen the unit";
    for (int16_t id = 0; id < 16; ++id) {
      EXPECT_EQ(Pelcor_Chk(id), id == 1 ? PELCOR_OK : PELCOR_NO_UNIT) << "ID " << id;
    }
    Pelcor_Unload();
  }
}

TEST_F(UnitTableTest, UnitReportingAnIdWithoutASlotIsRejected) {
  const virt::UnitKey too_high[] = {virt::PlugUnit(Unit(16)), virt::PlugUnit(Unit(255))};
  virt::PlugUnit(Unit(3));
  Pelcor_Load();
  ASSERT_TRUE(WaitForChk(3, PELCOR_OK));
  Settle();
  for (const virt::UnitKey key : too_high) EXPECT_EQ(virt::ResetCount(key, 0x81), 1);
  for (int16_t id = 0; id < 16; ++id) {
    EXPECT_EQ(Pelcor_Chk(id), id == 3 ? PELCOR_OK : PELCOR_NO_UNIT) << "ID " << id;
  }
  // The table and its lock still work.
  const virt::UnitKey later = PlugFiled(Unit(5));
  ASSERT_TRUE(virt::UnplugUnit(later));
  EXPECT_TRUE(WaitForChk(5, PELCOR_NO_UNIT));
  EXPECT_EQ(Pelcor_Chk(3), PELCOR_OK);
}

TEST_F(UnitTableTest, UnitsFromTheEnvironmentDeliverCaptures) {
  virt::UnplugAll();
  virt::UseVirtualBackend(false);
  ASSERT_EQ(pelcor::testing::SetEnv("PELCOR_VIRTUAL_UNITS", "0:100/10/20000,2"), 0);
  Pelcor_Load();
  const bool seen = WaitForChk(0, PELCOR_OK) && WaitForChk(2, PELCOR_OK);
  pelcor::testing::UnsetEnv("PELCOR_VIRTUAL_UNITS");
  ASSERT_TRUE(seen);
  EXPECT_EQ(Pelcor_Chk(1), PELCOR_NO_UNIT);
  EXPECT_EQ(Pelcor_Chk(3), PELCOR_NO_UNIT);

  ASSERT_EQ(Pelcor_Counter_Start(0, 0, 0, 0, 1), PELCOR_OK);  // Ch1, 100 Hz, 1 us base
  ASSERT_EQ(Pelcor_Counter_Start(0, 2, 0, 0, 0), PELCOR_OK);  // Ch3, 20 kHz
  virt::AdvanceClock(100 * kMs + kMs / 2);

  int16_t count = -1;
  ASSERT_EQ(Pelcor_Fifo_Cnt(0, 0, &count), PELCOR_OK);
  ASSERT_EQ(count, 10);
  std::array<int32_t, 10> high{}, low{};
  ASSERT_EQ(Pelcor_Fifo_Read(0, 0, &count, high.data(), low.data()), PELCOR_OK);
  ASSERT_EQ(count, 10);
  for (size_t i = 1; i < high.size(); ++i) {
    const uint32_t previous = static_cast<uint32_t>(low[i - 1] + high[i - 1] * 65536);
    const uint32_t current = static_cast<uint32_t>(low[i] + high[i] * 65536);
    EXPECT_EQ(current - previous, 10000u) << "entry " << i;
  }

  ASSERT_EQ(Pelcor_Fifo_Cnt(0, 2, &count), PELCOR_OK);
  EXPECT_EQ(count, 512);
}

}  // namespace
}  // namespace pelcorio_test
