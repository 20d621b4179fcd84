// The channel commands against a virtual unit: the bytes on the wire, the decoding of the replies,
// the FIFO read in passes of at most 250, and replies that do not match what was asked.
#include <functional>
#include <ostream>
#include <string>

#include "library_fixture.h"

namespace pelcorio_test {
namespace {

constexpr int16_t kUnitId = 0;
constexpr uint64_t kPeriodNs = kMs;  // every channel's input runs at 1000 Hz

// The capture of input pulse k on rising edges at the 100 ns base: pulse k comes k ms after the
// unit's epoch, that is at k x 10000 ticks.
int32_t CaptureHigh(int k) {
  return (k * 10000) >> 16;
}
int32_t CaptureLow(int k) {
  return (k * 10000) & 0xFFFF;
}

class ChannelTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    Pelcor_Load();
    unit_ = PlugFiled(Unit(kUnitId));
    high_.fill(kUntouched);
    low_.fill(kUntouched);
  }

  // Starts Ch1 at the 100 ns base and lets `captures` input pulses pass (the FIFO keeps 512).
  void Fill(int captures) {
    first_pulse_ = static_cast<int>(virt::ClockNow() / kPeriodNs) + 1;
    ASSERT_EQ(Pelcor_Counter_Start(kUnitId, 0, 0, 0, 0), PELCOR_OK);
    virt::AdvanceClock(static_cast<uint64_t>(captures) * kPeriodNs + kPeriodNs / 2);
    ASSERT_TRUE(virt::SetWireRecording(unit_, true));
  }

  void ExpectCaptures(int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_EQ(high_[static_cast<size_t>(i)], CaptureHigh(first_pulse_ + i)) << "entry " << i;
      ASSERT_EQ(low_[static_cast<size_t>(i)], CaptureLow(first_pulse_ + i)) << "entry " << i;
    }
  }
  void ExpectUntouched(int from) {
    for (size_t i = static_cast<size_t>(from); i < high_.size(); ++i) {
      ASSERT_EQ(high_[i], kUntouched) << "entry " << i;
      ASSERT_EQ(low_[i], kUntouched) << "entry " << i;
    }
  }

  PelcorResult Read(int16_t& count) {
    return Pelcor_Fifo_Read(kUnitId, 0, &count, high_.data(), low_.data());
  }

  virt::UnitKey unit_ = 0;
  int first_pulse_ = 1;  // the input pulse of the first capture since the last Fill
  std::array<int32_t, 512> high_{}, low_{};
};

struct WireCase {
  const char* name;
  std::function<PelcorResult()> call;
  std::vector<uint8_t> command;
};

TEST_F(ChannelTest, CommandBytesOnTheWire) {
  int16_t count = 0;
  std::array<int32_t, 7> high{}, low{};
  const WireCase cases[] = {
      {"start Ch1 rising 1/1 100ns",
       [] { return Pelcor_Counter_Start(kUnitId, 0, 0, 0, 0); },
       {0x10, 0x01, 0x00, 0x00, 0x00}},
      {"start Ch3 falling 1/100000 1ms",
       [] { return Pelcor_Counter_Start(kUnitId, 2, 1, 5, 4); },
       {0x10, 0x03, 0x01, 0x05, 0x04}},
      {"stop Ch2", [] { return Pelcor_Counter_Stop(kUnitId, 1); }, {0x20, 0x02}},
      {"count Ch3", [&] { return Pelcor_Fifo_Cnt(kUnitId, 2, &count); }, {0x40, 0x03}},
      {"read 7 from Ch2",
       [&] {
         count = 7;
         return Pelcor_Fifo_Read(kUnitId, 1, &count, high.data(), low.data());
       },
       {0x50, 0x02, 0x07}},
  };
  ASSERT_TRUE(virt::SetWireRecording(unit_, true));
  for (const WireCase& c : cases) {
    ASSERT_EQ(c.call(), PELCOR_OK) << c.name;
    const std::vector<virt::WireRecord> wire = virt::TakeWireRecords(unit_);
    ASSERT_EQ(wire.size(), 2u) << c.name;
    EXPECT_EQ(wire[0].pipe, 0x02u) << c.name;
    EXPECT_FALSE(wire[0].read) << c.name;
    EXPECT_EQ(wire[0].bytes, c.command) << c.name;
    EXPECT_EQ(wire[1].pipe, 0x83u) << c.name;
    EXPECT_TRUE(wire[1].read) << c.name;
  }
  // The unit understood the settings it was given, and the stop.
  const std::optional<virt::ChannelState> ch3 = virt::InspectChannel(unit_, 2);
  ASSERT_TRUE(ch3.has_value());
  EXPECT_TRUE(ch3->running);
  EXPECT_EQ(ch3->edge, 1);
  EXPECT_EQ(ch3->divider, 5);
  EXPECT_EQ(ch3->base_timer, 4);
  ASSERT_EQ(Pelcor_Counter_Stop(kUnitId, 2), PELCOR_OK);
  EXPECT_FALSE(virt::InspectChannel(unit_, 2)->running);
}

TEST_F(ChannelTest, FifoCountReplyIsTenBitsCappedAt512) {
  struct {
    uint8_t byte0, byte1;
    int16_t count;
  } const cases[] = {{0x00, 0x05, 5},   {0x01, 0x00, 256}, {0x02, 0x00, 512},
                     {0x02, 0x01, 512}, {0xFC, 0x07, 7},   {0xFF, 0xFF, 512}};
  for (const auto& c : cases) {
    ASSERT_TRUE(virt::InjectFault(unit_, 0x83, {virt::FaultKind::kCountReply, c.byte0 * 256 + c.byte1}));
    int16_t count = -1;
    ASSERT_EQ(Pelcor_Fifo_Cnt(kUnitId, 1, &count), PELCOR_OK);
    EXPECT_EQ(count, c.count) << std::hex << "reply " << int{c.byte0} << " " << int{c.byte1};
  }
}

TEST_F(ChannelTest, FifoCountFollowsTheUnitsFifo) {
  ASSERT_EQ(Pelcor_Counter_Start(kUnitId, 0, 0, 0, 0), PELCOR_OK);
  uint64_t passed = 0;
  for (const int captures : {0, 5, 255, 256, 511, 512, 2000}) {
    virt::AdvanceClock(static_cast<uint64_t>(captures) * kPeriodNs + kPeriodNs / 2 - passed);
    passed = static_cast<uint64_t>(captures) * kPeriodNs + kPeriodNs / 2;
    int16_t count = -1;
    ASSERT_EQ(Pelcor_Fifo_Cnt(kUnitId, 0, &count), PELCOR_OK);
    EXPECT_EQ(count, std::min(captures, 512)) << "after " << captures << " captures";
    EXPECT_EQ(count, virt::InspectChannel(unit_, 0)->fifo_count);
  }
}

TEST_F(ChannelTest, EntryHalvesAreMostSignificantByteFirst) {
  // One input pulse 30.5419896 s after the epoch gives the capture 0x12345678 at the 100 ns base.
  virt::UnplugAll();
  ASSERT_TRUE(WaitForChk(kUnitId, PELCOR_NO_UNIT));
  unit_ = PlugFiled(Unit(kUnitId, {1e9 / (0x12345678 * 100.0), 0, 0}));
  ASSERT_EQ(Pelcor_Counter_Start(kUnitId, 0, 0, 0, 0), PELCOR_OK);
  virt::AdvanceClock(uint64_t{0x12345678} * 100 + 1);
  int16_t count = 2;
  ASSERT_EQ(Read(count), PELCOR_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(high_[0], 0x1234);
  EXPECT_EQ(low_[0], 0x5678);
}

struct PassCase {
  const char* name;
  int in_fifo;
  int16_t wanted;
  std::vector<int> commands;  // n of each FIFO read command
  int16_t delivered;
};

std::ostream& operator<<(std::ostream& out, const PassCase& c) {
  return out << c.name;
}

class FifoReadPassTest : public ChannelTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(FifoReadPassTest, ReadsInPassesOfAtMost250) {
  const PassCase& c = GetParam();
  Fill(c.in_fifo);
  int16_t count = c.wanted;
  ASSERT_EQ(Read(count), PELCOR_OK);
  EXPECT_EQ(count, c.delivered);
  EXPECT_EQ(ReadCommandSizes(virt::TakeWireRecords(unit_)), c.commands);
  ExpectCaptures(0, c.delivered);
  ExpectUntouched(c.delivered);
}

INSTANTIATE_TEST_SUITE_P(Library, FifoReadPassTest,
                         ::testing::Values(PassCase{"Full512", 600, 512, {250, 250, 12}, 512},
                                           PassCase{"Exactly512", 512, 512, {250, 250, 12}, 512},
                                           PassCase{"Want300Of512", 512, 300, {250, 50}, 300},
                                           PassCase{"Want1", 512, 1, {1}, 1},
                                           PassCase{"Want250", 512, 250, {250}, 250},
                                           PassCase{"ShortFirstPassEnds", 100, 300, {250}, 100},
                                           PassCase{"EmptyFifo", 0, 300, {250}, 0},
                                           PassCase{"ShortSecondPassEnds", 260, 512, {250, 250}, 260},
                                           PassCase{"EmptySecondPass", 250, 512, {250, 250}, 250}),
                         [](const ::testing::TestParamInfo<PassCase>& param_info) {
                           return param_info.param.name;
                         });

TEST_F(ChannelTest, FailingSecondPassKeepsFirstPassAndCount) {
  for (const virt::FaultKind failure : {virt::FaultKind::kFail, virt::FaultKind::kTimeout}) {
    SCOPED_TRACE(static_cast<int>(failure));
    high_.fill(kUntouched);
    low_.fill(kUntouched);
    Fill(512);
    // The first reply passes through unchanged (its count byte is 250 anyway); the second fails.
    ASSERT_TRUE(virt::InjectFault(unit_, 0x83, {virt::FaultKind::kCountByte, 250}));
    ASSERT_TRUE(virt::InjectFault(unit_, 0x83, {failure, 0}));
    int16_t count = 300;
    EXPECT_EQ(Read(count), PELCOR_USB_ERROR);
    EXPECT_EQ(count, 300);
    EXPECT_EQ(ReadCommandSizes(virt::TakeWireRecords(unit_)), (std::vector<int>{250, 50}));
    ExpectCaptures(0, 250);
    ExpectUntouched(250);
  }
}

// Replies that promise more entries than they carry or than were asked for.
struct OddReplyCase {
  const char* name;
  int in_fifo;
  int16_t wanted;
  virt::Fault fault;  // on the first reply
  std::vector<int> commands;
  int16_t delivered;
};

std::ostream& operator<<(std::ostream& out, const OddReplyCase& c) {
  return out << c.name;
}

class FifoReadOddReplyTest : public ChannelTest, public ::testing::WithParamInterface<OddReplyCase> {};

TEST_P(FifoReadOddReplyTest, StoresOnlyWhatWasAskedForAndArrived) {
  const OddReplyCase& c = GetParam();
  Fill(c.in_fifo);
  ASSERT_TRUE(virt::InjectFault(unit_, 0x83, c.fault));
  int16_t count = c.wanted;
  ASSERT_EQ(Read(count), PELCOR_OK);
  EXPECT_EQ(count, c.delivered);
  EXPECT_EQ(ReadCommandSizes(virt::TakeWireRecords(unit_)), c.commands);
  ExpectCaptures(0, c.delivered);
  ExpectUntouched(c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Library, FifoReadOddReplyTest,
    ::testing::Values(
        OddReplyCase{"CountByteAboveAsked", 512, 5, {virt::FaultKind::kCountByte, 200}, {5}, 5},
        OddReplyCase{
            "CountByteAboveAskedGoesOn", 512, 300, {virt::FaultKind::kCountByte, 255}, {250, 50}, 300},
        OddReplyCase{"CountByteAboveSent", 3, 10, {virt::FaultKind::kCountByte, 10}, {10}, 3},
        OddReplyCase{"ShortReplyEndsRead", 512, 10, {virt::FaultKind::kShortReply, 4 + 4 * 3 + 2}, {10}, 3},
        OddReplyCase{
            "ShortFullPassEndsRead", 512, 300, {virt::FaultKind::kShortReply, 4 + 4 * 249}, {250}, 249},
        OddReplyCase{"HeaderOnly", 512, 10, {virt::FaultKind::kShortReply, 4}, {10}, 0},
        OddReplyCase{"OneByte", 512, 10, {virt::FaultKind::kShortReply, 1}, {10}, 0},
        OddReplyCase{"NothingArrives", 512, 10, {virt::FaultKind::kShortReply, 0}, {10}, 0}),
    [](const ::testing::TestParamInfo<OddReplyCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace pelcorio_test
