// The result code of every exported function for every kind of argument and state, and what each
// failure leaves alone: nothing on the wire, nothing written through the pointers.
#include <algorithm>
#include <optional>
#include <ostream>

#include "library_fixture.h"

namespace pelcorio_test {
namespace {

enum class Phase { kBeforeLoad, kLoaded, kLoadedTwice, kAfterUnload };
enum class Fn { kChk, kStart, kStop, kCnt, kRead };

struct Args {
  int16_t unit = 0;
  int8_t channel = 0, edge = 0, divider = 0, base = 0;
  int16_t count = 5;  // Pelcor_Fifo_Read: the number wanted
  bool null_count = false, null_high = false, null_low = false;
};

struct TransferFault {
  uint32_t pipe;
  virt::FaultKind kind;
};

struct CodeCase {
  const char* name;
  Phase phase;
  Fn fn;
  Args args;
  PelcorResult expected;
  std::optional<TransferFault> fault{};
};

std::ostream& operator<<(std::ostream& out, const CodeCase& c) {
  return out << c.name;
}

constexpr int16_t kFiled = 0;     // plugged and filed while the connection is open
constexpr int16_t kNotFiled = 1;  // never plugged

Args UnitChannel(int16_t unit, int8_t channel) {
  Args a;
  a.unit = unit;
  a.channel = channel;
  return a;
}
Args StartArgs(int16_t unit, int8_t edge, int8_t divider, int8_t base) {
  Args a = UnitChannel(unit, 0);
  a.edge = edge;
  a.divider = divider;
  a.base = base;
  return a;
}
Args ReadArgs(int16_t unit, int16_t count) {
  Args a = UnitChannel(unit, 0);
  a.count = count;
  return a;
}
Args Nulls(int16_t unit, int8_t channel, bool count, bool high, bool low) {
  Args a = UnitChannel(unit, channel);
  a.null_count = count;
  a.null_high = high;
  a.null_low = low;
  return a;
}

const CodeCase kCases[] = {
    // Pelcor_Chk answers for all 16 slots, and tests the driver connection first.
    {"ChkBeforeLoadMinus1", Phase::kBeforeLoad, Fn::kChk, UnitChannel(-1, 0), PELCOR_NO_DRIVER},
    {"ChkBeforeLoad0", Phase::kBeforeLoad, Fn::kChk, UnitChannel(0, 0), PELCOR_NO_DRIVER},
    {"ChkBeforeLoad99", Phase::kBeforeLoad, Fn::kChk, UnitChannel(99, 0), PELCOR_NO_DRIVER},
    {"ChkMinus1", Phase::kLoaded, Fn::kChk, UnitChannel(-1, 0), PELCOR_BAD_PARAMETER},
    {"Chk16", Phase::kLoaded, Fn::kChk, UnitChannel(16, 0), PELCOR_BAD_PARAMETER},
    {"ChkFiled", Phase::kLoaded, Fn::kChk, UnitChannel(kFiled, 0), PELCOR_OK},
    {"ChkNotFiled", Phase::kLoaded, Fn::kChk, UnitChannel(kNotFiled, 0), PELCOR_NO_UNIT},
    {"Chk15NotFiled", Phase::kLoaded, Fn::kChk, UnitChannel(15, 0), PELCOR_NO_UNIT},
    {"ChkAfterUnloadFiled", Phase::kAfterUnload, Fn::kChk, UnitChannel(kFiled, 0), PELCOR_NO_DRIVER},
    {"ChkAfterUnload99", Phase::kAfterUnload, Fn::kChk, UnitChannel(99, 0), PELCOR_NO_DRIVER},
    // A second Pelcor_Load without Pelcor_Unload ends the open connection and opens anew.
    {"ChkFiledLoadedTwice", Phase::kLoadedTwice, Fn::kChk, UnitChannel(kFiled, 0), PELCOR_OK},
    {"ChkNotFiledLoadedTwice", Phase::kLoadedTwice, Fn::kChk, UnitChannel(kNotFiled, 0), PELCOR_NO_UNIT},

    // The unit ID is tested first, then the channel (a byte of 0xFF is -1).
    {"StartUnit4Channel7", Phase::kLoaded, Fn::kStart, UnitChannel(4, 7), PELCOR_BAD_UNIT_ID},
    {"StopUnit4Channel7", Phase::kLoaded, Fn::kStop, UnitChannel(4, 7), PELCOR_BAD_UNIT_ID},
    {"CntUnit4Channel7", Phase::kLoaded, Fn::kCnt, UnitChannel(4, 7), PELCOR_BAD_UNIT_ID},
    {"ReadUnit4Channel7", Phase::kLoaded, Fn::kRead, UnitChannel(4, 7), PELCOR_BAD_UNIT_ID},
    {"StartUnitMinus1", Phase::kLoaded, Fn::kStart, UnitChannel(-1, 0), PELCOR_BAD_UNIT_ID},
    {"CntUnit4NullCount", Phase::kLoaded, Fn::kCnt, Nulls(4, 0, true, false, false), PELCOR_BAD_UNIT_ID},
    {"StartUnit4BeforeLoad", Phase::kBeforeLoad, Fn::kStart, UnitChannel(4, 0), PELCOR_BAD_UNIT_ID},
    {"StartChannel3", Phase::kLoaded, Fn::kStart, UnitChannel(kFiled, 3), PELCOR_BAD_PARAMETER},
    {"StopChannelFF", Phase::kLoaded, Fn::kStop, UnitChannel(kFiled, -1), PELCOR_BAD_PARAMETER},
    {"CntChannel3", Phase::kLoaded, Fn::kCnt, UnitChannel(kFiled, 3), PELCOR_BAD_PARAMETER},
    {"ReadChannelFF", Phase::kLoaded, Fn::kRead, UnitChannel(kFiled, -1), PELCOR_BAD_PARAMETER},
    {"ReadChannel3NotFiled", Phase::kLoaded, Fn::kRead, UnitChannel(kNotFiled, 3), PELCOR_BAD_PARAMETER},

    // Further parameters come before the presence test.
    {"StartEdge2NotFiled", Phase::kLoaded, Fn::kStart, StartArgs(kNotFiled, 2, 0, 0), PELCOR_BAD_PARAMETER},
    {"StartEdge80", Phase::kLoaded, Fn::kStart, StartArgs(kFiled, -128, 0, 0), PELCOR_BAD_PARAMETER},
    {"StartDivider6", Phase::kLoaded, Fn::kStart, StartArgs(kFiled, 0, 6, 0), PELCOR_BAD_PARAMETER},
    {"StartDividerMinus1", Phase::kLoaded, Fn::kStart, StartArgs(kFiled, 0, -1, 0), PELCOR_BAD_PARAMETER},
    {"StartBase5NotFiled", Phase::kLoaded, Fn::kStart, StartArgs(kNotFiled, 0, 0, 5), PELCOR_BAD_PARAMETER},
    {"StartBaseMinus1", Phase::kLoaded, Fn::kStart, StartArgs(kFiled, 0, 0, -1), PELCOR_BAD_PARAMETER},
    {"StartBase5BeforeLoad", Phase::kBeforeLoad, Fn::kStart, StartArgs(kFiled, 0, 0, 5),
     PELCOR_BAD_PARAMETER},
    {"ReadCount0", Phase::kLoaded, Fn::kRead, ReadArgs(kFiled, 0), PELCOR_BAD_PARAMETER},
    {"ReadCount513", Phase::kLoaded, Fn::kRead, ReadArgs(kFiled, 513), PELCOR_BAD_PARAMETER},
    {"ReadCountMinus1", Phase::kLoaded, Fn::kRead, ReadArgs(kFiled, -1), PELCOR_BAD_PARAMETER},
    {"ReadCount0NotFiled", Phase::kLoaded, Fn::kRead, ReadArgs(kNotFiled, 0), PELCOR_BAD_PARAMETER},

    // Null pointers stand where the count test stands.
    {"CntNullCount", Phase::kLoaded, Fn::kCnt, Nulls(kFiled, 0, true, false, false), PELCOR_BAD_PARAMETER},
    {"CntNullCountNotFiled", Phase::kLoaded, Fn::kCnt, Nulls(kNotFiled, 0, true, false, false),
     PELCOR_BAD_PARAMETER},
    {"ReadNullCount", Phase::kLoaded, Fn::kRead, Nulls(kFiled, 0, true, false, false), PELCOR_BAD_PARAMETER},
    {"ReadNullHigh", Phase::kLoaded, Fn::kRead, Nulls(kFiled, 0, false, true, false), PELCOR_BAD_PARAMETER},
    {"ReadNullLow", Phase::kLoaded, Fn::kRead, Nulls(kFiled, 0, false, false, true), PELCOR_BAD_PARAMETER},
    {"ReadNullLowNotFiled", Phase::kLoaded, Fn::kRead, Nulls(kNotFiled, 0, false, false, true),
     PELCOR_BAD_PARAMETER},
    {"ReadNullChannel3", Phase::kLoaded, Fn::kRead, Nulls(kFiled, 3, true, true, true), PELCOR_BAD_PARAMETER},

    // Valid arguments for an empty slot.
    {"StartNotFiled", Phase::kLoaded, Fn::kStart, UnitChannel(kNotFiled, 0), PELCOR_NO_UNIT},
    {"StopNotFiled", Phase::kLoaded, Fn::kStop, UnitChannel(kNotFiled, 2), PELCOR_NO_UNIT},
    {"CntNotFiled", Phase::kLoaded, Fn::kCnt, UnitChannel(kNotFiled, 1), PELCOR_NO_UNIT},
    {"ReadNotFiled", Phase::kLoaded, Fn::kRead, ReadArgs(kNotFiled, 512), PELCOR_NO_UNIT},
    {"StartBeforeLoad", Phase::kBeforeLoad, Fn::kStart, UnitChannel(kFiled, 0), PELCOR_NO_UNIT},
    {"CntBeforeLoad", Phase::kBeforeLoad, Fn::kCnt, UnitChannel(kFiled, 0), PELCOR_NO_UNIT},
    {"ReadBeforeLoad", Phase::kBeforeLoad, Fn::kRead, ReadArgs(kFiled, 1), PELCOR_NO_UNIT},
    // The slot still shows the unit after Pelcor_Unload, but its device has gone with the connection.
    {"StartAfterUnload", Phase::kAfterUnload, Fn::kStart, UnitChannel(kFiled, 0), PELCOR_NO_UNIT},
    {"StopAfterUnload", Phase::kAfterUnload, Fn::kStop, UnitChannel(kFiled, 0), PELCOR_NO_UNIT},
    {"CntAfterUnload", Phase::kAfterUnload, Fn::kCnt, UnitChannel(kFiled, 0), PELCOR_NO_UNIT},
    {"ReadAfterUnload", Phase::kAfterUnload, Fn::kRead, ReadArgs(kFiled, 5), PELCOR_NO_UNIT},

    // A failed transfer gives 9 at once: a failed command is not followed by a read.
    {"StartCommandFails", Phase::kLoaded, Fn::kStart, UnitChannel(kFiled, 0), PELCOR_USB_ERROR,
     TransferFault{0x02, virt::FaultKind::kFail}},
    {"StartReplyTimesOut", Phase::kLoaded, Fn::kStart, UnitChannel(kFiled, 0), PELCOR_USB_ERROR,
     TransferFault{0x83, virt::FaultKind::kTimeout}},
    {"StopCommandTimesOut", Phase::kLoaded, Fn::kStop, UnitChannel(kFiled, 0), PELCOR_USB_ERROR,
     TransferFault{0x02, virt::FaultKind::kTimeout}},
    {"StopReplyFails", Phase::kLoaded, Fn::kStop, UnitChannel(kFiled, 0), PELCOR_USB_ERROR,
     TransferFault{0x83, virt::FaultKind::kFail}},
    {"CntCommandFails", Phase::kLoaded, Fn::kCnt, UnitChannel(kFiled, 0), PELCOR_USB_ERROR,
     TransferFault{0x02, virt::FaultKind::kFail}},
    {"CntReplyFails", Phase::kLoaded, Fn::kCnt, UnitChannel(kFiled, 0), PELCOR_USB_ERROR,
     TransferFault{0x83, virt::FaultKind::kFail}},
    {"ReadCommandFails", Phase::kLoaded, Fn::kRead, ReadArgs(kFiled, 512), PELCOR_USB_ERROR,
     TransferFault{0x02, virt::FaultKind::kFail}},
    {"ReadReplyTimesOut", Phase::kLoaded, Fn::kRead, ReadArgs(kFiled, 512), PELCOR_USB_ERROR,
     TransferFault{0x83, virt::FaultKind::kTimeout}},

    // The good path, for contrast: the same unit answers.
    {"StartFiled", Phase::kLoaded, Fn::kStart, StartArgs(kFiled, 1, 5, 4), PELCOR_OK},
    {"StopFiled", Phase::kLoaded, Fn::kStop, UnitChannel(kFiled, 2), PELCOR_OK},
    {"CntFiled", Phase::kLoaded, Fn::kCnt, UnitChannel(kFiled, 1), PELCOR_OK},
    {"ReadFiled", Phase::kLoaded, Fn::kRead, ReadArgs(kFiled, 512), PELCOR_OK},
    {"ReadFiledLoadedTwice", Phase::kLoadedTwice, Fn::kRead, ReadArgs(kFiled, 512), PELCOR_OK},
};

class ResultCodeTest : public LibraryTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ResultCodeTest, AnswersAndLeavesAloneOnFailure) {
  const CodeCase& c = GetParam();
  const virt::UnitKey unit = virt::PlugUnit(Unit(kFiled));
  if (c.phase != Phase::kBeforeLoad) {
    Pelcor_Load();
    ASSERT_TRUE(WaitForChk(kFiled, PELCOR_OK));
  }
  if (c.phase == Phase::kLoadedTwice) {
    Pelcor_Load();
    ASSERT_NE(Pelcor_Chk(kFiled), PELCOR_NO_DRIVER) << "the second load left no driver connection";
    ASSERT_TRUE(WaitForChk(kFiled, PELCOR_OK)) << "the unit is filed again on the new connection";
  }
  if (c.phase == Phase::kAfterUnload) Pelcor_Unload();
  ASSERT_TRUE(virt::SetWireRecording(unit, true));
  if (c.fault) {
    ASSERT_TRUE(virt::InjectFault(unit, c.fault->pipe, {c.fault->kind, 0}));
  }

  const Args& a = c.args;
  int16_t count = a.count;
  std::array<int32_t, 512> high, low;
  high.fill(kUntouched);
  low.fill(kUntouched);
  int16_t* count_arg = a.null_count ? nullptr : &count;
  int32_t* high_arg = a.null_high ? nullptr : high.data();
  int32_t* low_arg = a.null_low ? nullptr : low.data();

  PelcorResult result = -1;
  switch (c.fn) {
    case Fn::kChk:
      result = Pelcor_Chk(a.unit);
      break;
    case Fn::kStart:
      result = Pelcor_Counter_Start(a.unit, a.channel, a.edge, a.divider, a.base);
      break;
    case Fn::kStop:
      result = Pelcor_Counter_Stop(a.unit, a.channel);
      break;
    case Fn::kCnt:
      result = Pelcor_Fifo_Cnt(a.unit, a.channel, count_arg);
      break;
    case Fn::kRead:
      result = Pelcor_Fifo_Read(a.unit, a.channel, count_arg, high_arg, low_arg);
      break;
  }
  EXPECT_EQ(result, c.expected);

  const std::vector<virt::WireRecord> wire = virt::TakeWireRecords(unit);
  if (c.expected == PELCOR_OK) {
    if (c.fn != Fn::kChk) {
      EXPECT_EQ(wire.size() % 2, 0u) << "commands go in pairs with their replies";
    }
    return;
  }
  EXPECT_EQ(count, a.count) << "the count is written only on success";
  EXPECT_TRUE(std::all_of(high.begin(), high.end(), [](int32_t v) { return v == kUntouched; }));
  EXPECT_TRUE(std::all_of(low.begin(), low.end(), [](int32_t v) { return v == kUntouched; }));
  if (c.fault) {
    ASSERT_EQ(wire.size(), c.fault->pipe == 0x02 ? 1u : 2u) << "no transfer after the failing one";
    EXPECT_NE(wire.back().status, 0u);
  } else {
    EXPECT_TRUE(wire.empty()) << "nothing goes on the wire before every test has passed";
  }
}

INSTANTIATE_TEST_SUITE_P(Library, ResultCodeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CodeCase>& param_info) {
                           return param_info.param.name;
                         });

}  // namespace
}  // namespace pelcorio_test
