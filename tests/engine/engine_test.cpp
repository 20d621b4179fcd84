// The acquisition engine on virtual units: the real library and kit beneath it, the units' manual
// clock moved by the engine's own pauses and by the transfers' latency, so that a run of seconds
// takes as long as its reads and every capture can be checked exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <sched.h>
#endif

#include "environment.h"
#include "pelcor/acquisition_engine.h"
#include "pelcorio.h"
#include "virtual_engine_clock.h"
#include "wait_for.h"
#include "wdapi1021_virtual.h"

namespace {

namespace virt = wdapi::virt;
using pelcor::AcquisitionEngine;
using pelcor::Capture;
using pelcor::ChannelSetup;
using pelcor::ChannelStatus;
using pelcor::StopMode;
using pelcor::testing::VirtualEngineClock;
using pelcor::testing::WaitFor;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint32_t kTicksPerSecond = 10'000'000;  // base timer 100 ns

struct RunCase {
  double hz;
  const char* latency_us;
};

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    virt::UnplugAll();
    virt::UseVirtualBackend(true);
    virt::UseManualClock(true);
  }
  void TearDown() override {
    engine_.reset();
    Pelcor_Unload();
    virt::UnplugAll();
    virt::UseManualClock(false);
    pelcor::testing::UnsetEnv("PELCOR_VIRTUAL_LATENCY_US");
  }

  // Opens the connection with `latency_us` per transfer and plugs unit `id` with these inputs.
  // `delay_ns`: late inputs, which begin that long after each start of their channel.
  virt::UnitKey Open(int id, std::array<double, 3> hz, const char* latency_us = "",
                     std::array<uint64_t, 3> delay_ns = {}) {
    pelcor::testing::SetEnv("PELCOR_VIRTUAL_LATENCY_US", latency_us);
    Pelcor_Load();
    const virt::UnitKey key = virt::PlugUnit(virt::UnitConfig{id, hz, delay_ns});
    EXPECT_TRUE(WaitFor([&] { return Pelcor_Chk(static_cast<int16_t>(id)) == PELCOR_OK; })) << "unit " << id;
    return key;
  }

  AcquisitionEngine& MakeEngine(pelcor::EngineOptions options = {}) {
    clock_ = std::make_unique<VirtualEngineClock>();
    options.clock = clock_.get();
    engine_ = std::make_unique<AcquisitionEngine>(pelcor::LinkedLibraryCalls(), options);
    return *engine_;
  }

  // Runs `command` (a start or a stop) and waits until the unit's thread has finished the round
  // after it and is pausing again.
  template <class Command>
  void RoundAfter(Command command) {
    command();
    // Counted after the command: the next pause that begins ends the round after it (or the round
    // was over already and the pause goes on).
    const int before = clock_->pauses();
    ASSERT_TRUE(WaitFor([&] { return clock_->pauses() > before; }));
  }

  // Everything the channel's queue holds now, appended to `into`.
  void TakeAll(int16_t unit, int8_t channel, std::vector<Capture>& into) {
    std::array<Capture, 4096> buffer;
    for (;;) {
      const std::size_t n = engine_->Take(unit, channel, buffer.data(), buffer.size());
      into.insert(into.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < buffer.size()) return;
    }
  }

  // Starts unit 0's three channels and runs them for two seconds of the units' clock from after
  // every start (the plugging and the starts took some of it already on a slow bus), taking as they
  // go; then stops them, the drained captures taken too.
  void RunUnitZeroForTwoSeconds(std::array<std::vector<Capture>, 3>& captures, const std::string& what) {
    for (int8_t ch = 0; ch < 3; ++ch) ASSERT_EQ(engine_->Start(0, ch, ChannelSetup{}), PELCOR_OK) << what;
    const uint64_t started = virt::ClockNow();
    clock_->Release(started + 2 * kSecond);
    ASSERT_TRUE(WaitFor([&] {
      for (int8_t ch = 0; ch < 3; ++ch) TakeAll(0, ch, captures[static_cast<std::size_t>(ch)]);
      return virt::ClockNow() >= started + 2 * kSecond;
    })) << what;
    for (int8_t ch = 0; ch < 3; ++ch) {
      ASSERT_EQ(engine_->Stop(0, ch), PELCOR_OK) << what;
      TakeAll(0, ch, captures[static_cast<std::size_t>(ch)]);
    }
  }

  std::unique_ptr<VirtualEngineClock> clock_;
  std::unique_ptr<AcquisitionEngine> engine_;
};

// Every capture of a steady input is there, in order, one period apart, and no more than `marks`
// are marked.
void ExpectSteady(const std::vector<Capture>& captures, uint32_t period_ticks, const std::string& what,
                  std::size_t marks = 0) {
  ASSERT_FALSE(captures.empty()) << what;
  std::size_t marked = 0, wrong = 0;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    if (captures[i].overflow) ++marked;
    if (i > 0 && captures[i].timer - captures[i - 1].timer != period_ticks) {
      if (wrong++ == 0)
        ADD_FAILURE() << what << ": capture " << i << " is " << captures[i].timer - captures[i - 1].timer
                      << " ticks after the one before, not " << period_ticks;
    }
  }
  EXPECT_LE(marked, marks) << what;
  EXPECT_EQ(wrong, 0u) << what;
}

// Rates up to the limits the engine is built for, all three channels: 80 kHz on a bus with no
// delay, 20 kHz with 1 ms per transfer (a count and a read of each channel take 12 ms a round there;
// the protocol's own limit is near 27 kHz).
TEST_F(Engine, EveryCaptureInOrderWithoutMarkAtRatesAndLatencies) {
  const RunCase cases[] = {{1000.0, "0"}, {80000.0, "0"}, {2000.0, "1000"}, {20000.0, "1000"}};
  for (const RunCase& c : cases) {
    SetUp();
    const std::string what = std::to_string(c.hz) + " Hz, " + c.latency_us + " us per transfer";
    Open(0, {c.hz, c.hz, c.hz}, c.latency_us);
    pelcor::EngineOptions options;
    options.queue_capacity = std::size_t{1} << 22;
    AcquisitionEngine& engine = MakeEngine(options);
    std::array<std::vector<Capture>, 3> captures;
    RunUnitZeroForTwoSeconds(captures, what);
    if (HasFatalFailure()) return;
    for (int8_t ch = 0; ch < 3; ++ch) {
      const ChannelStatus status = engine.Status(0, ch);
      // A visit whose count the edges arriving before its read could have topped up marks, though
      // nothing may be lost; on a slow bus that estimate can strike once at these rates.
      EXPECT_LE(status.fifo_full_visits, std::string(c.latency_us) == "0" ? 0u : 1u) << what;
      EXPECT_EQ(status.captures, captures[static_cast<std::size_t>(ch)].size()) << what;
      EXPECT_GE(static_cast<double>(status.captures), 2 * c.hz) << what;
      ExpectSteady(captures[static_cast<std::size_t>(ch)], static_cast<uint32_t>(kTicksPerSecond / c.hz),
                   what + " Ch" + std::to_string(ch + 1), status.fifo_full_visits);
    }
    TearDown();
  }
}

// A stop takes out what the FIFO still holds: every edge up to the stop is there, no more.
TEST_F(Engine, StopDrainsTheFifo) {
  Open(1, {1000.0, 0, 0});
  AcquisitionEngine& engine = MakeEngine();
  RoundAfter([&] { ASSERT_EQ(engine.Start(1, 0, ChannelSetup{}), PELCOR_OK); });
  virt::AdvanceClock(300 * kMs);  // the engine pauses meanwhile: 300 edges wait in the FIFO
  ASSERT_EQ(engine.Stop(1, 0), PELCOR_OK);
  std::vector<Capture> captures;
  TakeAll(1, 0, captures);
  EXPECT_EQ(captures.size(), 300u);
  ExpectSteady(captures, 10000, "drained");
  EXPECT_FALSE(engine.Status(1, 0).acquiring);
}

// A visit that finds the FIFO full marks the capture after the ones it read, and so does the stop's
// drain; the figures count each full FIFO.
TEST_F(Engine, FullFifoMarksTheNextCapture) {
  Open(0, {1000.0, 0, 0});
  AcquisitionEngine& engine = MakeEngine();
  RoundAfter([&] { ASSERT_EQ(engine.Start(0, 0, ChannelSetup{}), PELCOR_OK); });
  virt::AdvanceClock(700 * kMs);  // 512 kept, the edges of 513..700 ms lost in the unit
  RoundAfter([&] { ASSERT_EQ(engine.Stop(0, 0), PELCOR_OK); });
  std::vector<Capture> captures;
  TakeAll(0, 0, captures);
  ASSERT_EQ(captures.size(), 512u);
  EXPECT_EQ(engine.Status(0, 0).fifo_full_visits, 1u) << "the drain found the FIFO full";
  // The full FIFO is explained by the 700 ms without a visit (the FIFO lasts 512 ms at 1 kHz).
  EXPECT_GE(engine.Status(0, 0).longest_full_gap_ns, 700 * kMs);
  EXPECT_LT(engine.Status(0, 0).longest_full_gap_ns, 720 * kMs);

  // Again with a visit in between: the first capture after the full FIFO carries the mark.
  RoundAfter([&] { ASSERT_EQ(engine.Start(0, 0, ChannelSetup{}), PELCOR_OK); });
  virt::AdvanceClock(700 * kMs);
  RoundAfter([&] { ASSERT_EQ(engine.Start(0, 1, ChannelSetup{}), PELCOR_OK); });  // a round reads 512
  ASSERT_EQ(engine.Status(0, 0).captures, 512u);
  virt::AdvanceClock(100 * kMs);
  ASSERT_EQ(engine.Stop(0, 0), PELCOR_OK);
  captures.clear();
  TakeAll(0, 0, captures);
  ASSERT_EQ(captures.size(), 612u);
  for (std::size_t i = 0; i < captures.size(); ++i) EXPECT_EQ(captures[i].overflow, i == 512) << i;
  EXPECT_EQ(captures[512].timer - captures[511].timer, 189 * 10000u)
      << "the edges of 189 ms were lost in between";
  const ChannelStatus status = engine.Status(0, 0);
  EXPECT_EQ(status.overflow_marks, 1u);
  EXPECT_EQ(status.fifo_full_visits, 1u);
  // The gaps are those of this run, not of the one before: 700 ms before the full visit, 100 ms
  // before the drain.
  EXPECT_GE(status.longest_full_gap_ns, 700 * kMs);
  EXPECT_LT(status.longest_full_gap_ns, 720 * kMs);
  EXPECT_EQ(status.longest_gap_ns, status.longest_full_gap_ns);
}

// Near a full FIFO on a slow bus: one read of everything the FIFO holds, in passes, empties it
// before the edges arriving meanwhile can fill it, so nothing is lost and nothing is marked. (A count
// first, then a read of what it counted, let the FIFO fill unseen in between.)
TEST_F(Engine, SlowBusNearAFullFifoLosesNothing) {
  Open(0, {20000.0, 0, 0}, "1000");  // an edge every 50 us, 1 ms per transfer
  pelcor::EngineOptions options;
  options.manual_rounds = true;
  AcquisitionEngine& engine = MakeEngine(options);
  ASSERT_EQ(engine.Start(0, 0, ChannelSetup{}), PELCOR_OK);
  virt::AdvanceClock(18 * kMs);  // 400 edges when the read command arrives, 40 more by its second pass
  engine.RoundNow(0);
  EXPECT_EQ(engine.Status(0, 0).fifo_count, 440);
  virt::AdvanceClock(10 * kMs);
  ASSERT_EQ(engine.Stop(0, 0), PELCOR_OK);
  std::vector<Capture> captures;
  TakeAll(0, 0, captures);
  ExpectSteady(captures, 500, "near a full FIFO");
  EXPECT_EQ(engine.Status(0, 0).fifo_full_visits, 0u);
  EXPECT_EQ(engine.Status(0, 0).longest_full_gap_ns, 0u);
  EXPECT_GE(engine.Status(0, 0).longest_gap_ns, 18 * kMs) << "from the start to the first visit";
}

// A queue that the front end does not empty in time drops what does not fit; the next capture
// kept carries the mark.
TEST_F(Engine, FullQueueMarksTheNextCapture) {
  Open(0, {1000.0, 0, 0});
  pelcor::EngineOptions options;
  options.queue_capacity = 100;
  AcquisitionEngine& engine = MakeEngine(options);
  RoundAfter([&] { ASSERT_EQ(engine.Start(0, 0, ChannelSetup{}), PELCOR_OK); });
  virt::AdvanceClock(150 * kMs);
  RoundAfter([&] { ASSERT_EQ(engine.Start(0, 1, ChannelSetup{}), PELCOR_OK); });  // a round reads 150
  ASSERT_EQ(engine.Status(0, 0).queue_dropped, 50u);
  std::vector<Capture> captures;
  TakeAll(0, 0, captures);
  virt::AdvanceClock(10 * kMs);
  ASSERT_EQ(engine.Stop(0, 0), PELCOR_OK);
  TakeAll(0, 0, captures);
  ASSERT_EQ(captures.size(), 110u);
  for (std::size_t i = 0; i < captures.size(); ++i) EXPECT_EQ(captures[i].overflow, i == 100) << i;
  EXPECT_EQ(captures[100].timer - captures[99].timer, 51 * 10000u) << "50 edges dropped between them";
  EXPECT_EQ(engine.Status(0, 0).overflow_marks, 1u);
}

// Start and stop give back the library's result, argument errors and transfer failures alike.
TEST_F(Engine, CommandResultsArePassedBack) {
  const virt::UnitKey key = Open(2, {0, 0, 0});
  AcquisitionEngine& engine = MakeEngine();
  struct Case {
    const char* what;
    int16_t unit;
    int8_t channel;
    ChannelSetup setup;
    bool fail_write;
    PelcorResult start, stop;
  } cases[] = {
      {"unit ID 4", 4, 0, {}, false, PELCOR_BAD_UNIT_ID, PELCOR_BAD_UNIT_ID},
      {"unit ID -1", -1, 0, {}, false, PELCOR_BAD_UNIT_ID, PELCOR_BAD_UNIT_ID},
      {"channel 3", 2, 3, {}, false, PELCOR_BAD_PARAMETER, PELCOR_BAD_PARAMETER},
      {"base timer 5", 2, 0, {0, 0, 5}, false, PELCOR_BAD_PARAMETER, PELCOR_OK},
      {"no unit 1", 1, 0, {}, false, PELCOR_NO_UNIT, PELCOR_NO_UNIT},
      {"command not delivered", 2, 1, {}, true, PELCOR_USB_ERROR, PELCOR_USB_ERROR},
      {"ordinary", 2, 2, {1, 5, 4}, false, PELCOR_OK, PELCOR_OK},
  };
  for (const Case& c : cases) {
    if (c.fail_write) virt::InjectFault(key, 0x02, virt::Fault{virt::FaultKind::kFail, 0});
    EXPECT_EQ(engine.Start(c.unit, c.channel, c.setup), c.start) << c.what;
    if (c.fail_write) virt::InjectFault(key, 0x02, virt::Fault{virt::FaultKind::kFail, 0});
    EXPECT_EQ(engine.Stop(c.unit, c.channel), c.stop) << c.what;
  }
  const std::optional<virt::ChannelState> state = virt::InspectChannel(key, 2);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->running);
  EXPECT_EQ(state->edge, 1);
  EXPECT_EQ(state->divider, 5);
  EXPECT_EQ(state->base_timer, 4);
}

// A failed read ends that channel's acquisition with its result; what came before stays to be
// taken, the unit's other channels go on, and the stop still reaches the unit.
TEST_F(Engine, ReadErrorEndsOnlyThatChannel) {
  const virt::UnitKey key = Open(0, {1000.0, 1000.0, 0});
  AcquisitionEngine& engine = MakeEngine();
  RoundAfter([&] { ASSERT_EQ(engine.Start(0, 0, ChannelSetup{}), PELCOR_OK); });
  virt::AdvanceClock(50 * kMs);
  RoundAfter([&] { ASSERT_EQ(engine.Start(0, 1, ChannelSetup{}), PELCOR_OK); });  // Ch1 read, Ch2 counted
  ASSERT_EQ(engine.Status(0, 0).captures, 50u);
  // The next round: Ch1's read command is not delivered (the command that wakes the thread passes);
  // Ch2 is read as before.
  virt::InjectFault(key, 0x02, virt::Fault{virt::FaultKind::kPass, 0});
  virt::InjectFault(key, 0x02, virt::Fault{virt::FaultKind::kFail, 0});
  virt::AdvanceClock(50 * kMs);
  RoundAfter([&] { ASSERT_EQ(engine.Stop(0, 2), PELCOR_OK); });
  const ChannelStatus status = engine.Status(0, 0);
  EXPECT_FALSE(status.acquiring);
  EXPECT_EQ(status.error, PELCOR_USB_ERROR);
  EXPECT_EQ(status.queued, 50u);
  EXPECT_TRUE(engine.Status(0, 1).acquiring);
  EXPECT_EQ(engine.Status(0, 1).captures, 50u);

  EXPECT_EQ(engine.Stop(0, 0), PELCOR_OK);
  EXPECT_FALSE(virt::InspectChannel(key, 0)->running);
  std::vector<Capture> captures;
  TakeAll(0, 0, captures);
  EXPECT_EQ(captures.size(), 100u) << "the 50 before the error, and the 50 the stop drained";
  ExpectSteady(captures, 10000, "across the error");
  EXPECT_EQ(engine.Stop(0, 1), PELCOR_OK);
}

// A unit pulled out mid-run: the channel ends with the library's result, the captures taken
// before stay exact, and a stop then tells that the unit is gone.
TEST_F(Engine, PulledUnitEndsTheRun) {
  const virt::UnitKey key = Open(3, {1000.0, 0, 0});
  AcquisitionEngine& engine = MakeEngine();
  ASSERT_EQ(engine.Start(3, 0, ChannelSetup{}), PELCOR_OK);
  // A second of input in steps of 100 captures, each taken before the next: a free-running clock
  // could outrun a test thread that the machine delays and fill the queue.
  std::vector<Capture> captures;
  while (captures.size() < 1000) {
    const std::size_t before = captures.size();
    virt::SetClock(virt::ClockNow() + 100 * kMs);
    ASSERT_TRUE(WaitFor([&] {
      TakeAll(3, 0, captures);
      return captures.size() >= before + 100;
    }));
  }
  virt::UnplugUnit(key);
  clock_->Release();  // the next visit meets the pulled unit
  ASSERT_TRUE(WaitFor([&] { return !engine.Status(3, 0).acquiring; }));
  const PelcorResult error = engine.Status(3, 0).error;
  EXPECT_TRUE(error == PELCOR_NO_UNIT || error == PELCOR_USB_ERROR) << error;
  TakeAll(3, 0, captures);
  ExpectSteady(captures, 10000, "before the pull");
  ASSERT_TRUE(WaitFor([] { return Pelcor_Chk(3) == PELCOR_NO_UNIT; }));
  EXPECT_EQ(engine.Stop(3, 0), PELCOR_NO_UNIT);
}

// What goes over the wire: a visit reads everything in passes of at most 250 entries until one
// comes back short (an empty FIFO costs one pass), and a stop is followed by the drain.
TEST_F(Engine, VisitReadsEverythingInPasses) {
  const virt::UnitKey key = Open(0, {1000.0, 0, 0});
  pelcor::EngineOptions options;
  options.manual_rounds = true;
  AcquisitionEngine& engine = MakeEngine(options);
  ASSERT_TRUE(virt::SetWireRecording(key, true));
  auto commands = [&] {
    std::vector<std::vector<uint8_t>> sent;
    for (virt::WireRecord& record : virt::TakeWireRecords(key))
      if (record.pipe == 0x02 && !record.read) sent.push_back(std::move(record.bytes));
    return sent;
  };
  using Wire = std::vector<std::vector<uint8_t>>;
  ASSERT_EQ(engine.Start(0, 0, ChannelSetup{0, 0, 3}), PELCOR_OK);
  EXPECT_EQ(commands(), (Wire{{0x10, 0x01, 0x00, 0x00, 0x03}}));
  engine.RoundNow(0);
  EXPECT_EQ(commands(), (Wire{{0x50, 0x01, 250}}));
  virt::AdvanceClock(300 * kMs);
  engine.RoundNow(0);
  EXPECT_EQ(commands(), (Wire{{0x50, 0x01, 250}, {0x50, 0x01, 250}}));
  virt::AdvanceClock(512 * kMs);
  engine.RoundNow(0);
  EXPECT_EQ(commands(), (Wire{{0x50, 0x01, 250}, {0x50, 0x01, 250}, {0x50, 0x01, 12}})) << "512 at most";
  virt::AdvanceClock(3 * kMs);
  ASSERT_EQ(engine.Stop(0, 0), PELCOR_OK);
  EXPECT_EQ(commands(), (Wire{{0x20, 0x01}, {0x50, 0x01, 250}}));
  ASSERT_EQ(engine.Start(0, 0, ChannelSetup{}), PELCOR_OK);
  ASSERT_EQ(engine.Stop(0, 0, StopMode::kDiscard), PELCOR_OK);
  EXPECT_EQ(commands(), (Wire{{0x10, 0x01, 0x00, 0x00, 0x00}, {0x20, 0x01}})) << "a stop without its drain";
  std::vector<Capture> captures;
  TakeAll(0, 0, captures);
  EXPECT_TRUE(captures.empty()) << "a start empties the queue";
}

// An input that begins, at a rate the unit can hand over, after an idle spell in which the pause
// between visits has grown: the first visits after it must come before the FIFO fills.
TEST_F(Engine, InputThatAppearsAfterAnIdleSpellLosesNothing) {
  const RunCase cases[] = {{40000.0, "0"}, {20000.0, "1000"}};
  for (const RunCase& c : cases) {
    SetUp();
    const std::string what =
        std::to_string(c.hz) + " Hz from 1 s after the start, " + c.latency_us + " us per transfer";
    Open(0, {c.hz, c.hz, c.hz}, c.latency_us, {kSecond, kSecond, kSecond});
    // Transfers move the units' clock by their latency: back-to-back rounds run it faster than this
    // thread may take, and the queue must not be what loses captures here.
    pelcor::EngineOptions options;
    options.queue_capacity = std::size_t{1} << 22;
    AcquisitionEngine& engine = MakeEngine(options);
    std::array<std::vector<Capture>, 3> captures;
    RunUnitZeroForTwoSeconds(captures, what);
    if (HasFatalFailure()) return;
    for (int8_t ch = 0; ch < 3; ++ch) {
      const ChannelStatus status = engine.Status(0, ch);
      EXPECT_EQ(status.fifo_full_visits, 0u) << what;
      EXPECT_GE(static_cast<double>(status.captures), 0.9 * c.hz) << what;
      ExpectSteady(captures[static_cast<std::size_t>(ch)], static_cast<uint32_t>(kTicksPerSecond / c.hz),
                   what + " Ch" + std::to_string(ch + 1));
    }
    TearDown();
  }
}

// Captures lost after the last one kept have no later capture to carry their mark: the status
// tells of them once the acquisition has ended, whichever way it ended, and a new start forgets it.
TEST_F(Engine, LossAfterTheLastCaptureIsToldAtTheEnd) {
  Open(0, {1000.0, 0, 0});  // a capture per ms
  pelcor::EngineOptions options;
  options.queue_capacity = 1000;
  options.manual_rounds = true;
  AcquisitionEngine& engine = MakeEngine(options);
  struct Case {
    const char* what;
    std::vector<uint64_t> visits_after_ms;  // a visit after each of these spells
    uint64_t stop_after_ms;
    StopMode mode;
    bool lost;
  } cases[] = {
      {"an ordinary stop", {300}, 300, StopMode::kDrain, false},
      {"the drain finds the FIFO full", {300}, 700, StopMode::kDrain, true},
      {"the drain finds the queue full", {500}, 510, StopMode::kDrain, true},
      {"a stop without its drain after the queue dropped", {500, 510}, 0, StopMode::kDiscard, true},
      {"a stop without its drain after a full FIFO", {700}, 0, StopMode::kDiscard, true},
      {"a stop without its drain, nothing lost", {300}, 300, StopMode::kDiscard, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(engine.Start(0, 0, ChannelSetup{}), PELCOR_OK) << c.what;
    for (const uint64_t ms : c.visits_after_ms) {
      virt::AdvanceClock(ms * kMs);
      engine.RoundNow(0);
    }
    EXPECT_FALSE(engine.Status(0, 0).lost_at_end) << c.what << ": not while it acquires";
    virt::AdvanceClock(c.stop_after_ms * kMs);
    ASSERT_EQ(engine.Stop(0, 0, c.mode), PELCOR_OK) << c.what;
    std::vector<Capture> captures;
    TakeAll(0, 0, captures);
    const ChannelStatus status = engine.Status(0, 0);
    EXPECT_EQ(status.lost_at_end, c.lost) << c.what;
    EXPECT_EQ(status.overflow_marks, 0u) << c.what << ": no capture came after the loss";
    ExpectSteady(captures, 10000, c.what);
  }
  ASSERT_EQ(engine.Start(0, 0, ChannelSetup{}), PELCOR_OK);
  EXPECT_FALSE(engine.Status(0, 0).lost_at_end) << "a start begins a new run";
}

// A read whose second pass fails: the 250 captures of its first pass are delivered, then the error.
TEST_F(Engine, FailedReadDeliversItsEarlierPasses) {
  const virt::UnitKey key = Open(0, {1000.0, 0, 0});
  pelcor::EngineOptions options;
  options.manual_rounds = true;
  AcquisitionEngine& engine = MakeEngine(options);
  ASSERT_EQ(engine.Start(0, 0, ChannelSetup{}), PELCOR_OK);
  virt::AdvanceClock(300 * kMs);
  virt::InjectFault(key, 0x83, virt::Fault{virt::FaultKind::kPass, 0});
  virt::InjectFault(key, 0x83, virt::Fault{virt::FaultKind::kFail, 0});
  engine.RoundNow(0);
  const ChannelStatus status = engine.Status(0, 0);
  EXPECT_FALSE(status.acquiring);
  EXPECT_EQ(status.error, PELCOR_USB_ERROR);
  std::vector<Capture> captures;
  TakeAll(0, 0, captures);
  ASSERT_EQ(captures.size(), 250u);
  EXPECT_EQ(captures.front().timer, 10000u);
  ExpectSteady(captures, 10000, "the first pass");
  EXPECT_EQ(engine.Stop(0, 0), PELCOR_OK);

  // The buffer forgets what a failed read left in it: the next run's failing first pass delivers
  // nothing.
  ASSERT_EQ(engine.Start(0, 0, ChannelSetup{}), PELCOR_OK);
  virt::AdvanceClock(10 * kMs);
  virt::InjectFault(key, 0x83, virt::Fault{virt::FaultKind::kFail, 0});
  engine.RoundNow(0);
  EXPECT_EQ(engine.Status(0, 0).error, PELCOR_USB_ERROR);
  captures.clear();
  TakeAll(0, 0, captures);
  EXPECT_TRUE(captures.empty());
}

// The host's UTC clock at each start: within the start command's round trip, which the status
// gives as the uncertainty.
TEST_F(Engine, StartIsTiedToTheHostsUtcClock) {
  Open(0, {1000.0, 0, 0});
  AcquisitionEngine& engine = MakeEngine();
  EXPECT_EQ(engine.Status(0, 0).start_utc_ns, 0) << "never started";
  auto utc = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  for (int run = 0; run < 2; ++run) {
    const int64_t before = utc();
    ASSERT_EQ(engine.Start(0, 0, ChannelSetup{}), PELCOR_OK);
    const int64_t after = utc();
    const ChannelStatus status = engine.Status(0, 0);
    EXPECT_GE(status.start_utc_ns - status.start_uncertainty_ns / 2, before) << run;
    EXPECT_LE(status.start_utc_ns + status.start_uncertainty_ns / 2, after) << run;
    EXPECT_GE(status.start_uncertainty_ns, 0) << run;
    ASSERT_EQ(engine.Stop(0, 0), PELCOR_OK);
    EXPECT_EQ(engine.Status(0, 0).start_utc_ns, status.start_utc_ns) << "a stop keeps the run's start";
  }
}

// A queue larger than the machine can hold fails the start with a result of its own, and sends the
// unit nothing; the process goes on.
TEST_F(Engine, QueueTheMachineCannotHoldFailsTheStart) {
  const virt::UnitKey key = Open(0, {1000.0, 0, 0});
  pelcor::EngineOptions options;
  options.queue_capacity = SIZE_MAX / 2;  // more than a vector may hold: refused before allocating
  AcquisitionEngine& engine = MakeEngine(options);
  EXPECT_EQ(engine.Start(0, 0, ChannelSetup{}), pelcor::kQueueNoMemory);
  EXPECT_FALSE(virt::InspectChannel(key, 0)->running);
  EXPECT_FALSE(engine.Status(0, 0).acquiring);
  std::array<Capture, 4> buffer;
  EXPECT_EQ(engine.Take(0, 0, buffer.data(), buffer.size()), 0u);
  EXPECT_EQ(engine.Stop(0, 0), PELCOR_OK);
}

// Four units, twelve channels, on the steady clock: starts and stops from two threads while a
// third takes. Every run's captures come in order; the engine ends cleanly with channels running.
TEST(EngineThreads, FourUnitsStartStopAndTakeFromOtherThreads) {
  virt::UnplugAll();
  virt::UseVirtualBackend(true);
  Pelcor_Load();
  for (int id = 0; id < 4; ++id) virt::PlugUnit(virt::UnitConfig{id, {5000.0, 2000.0, 700.0}});
  ASSERT_TRUE(WaitFor([] {
    for (int16_t id = 0; id < 4; ++id)
      if (Pelcor_Chk(id) != PELCOR_OK) return false;
    return true;
  }));
  {
    AcquisitionEngine engine(pelcor::LinkedLibraryCalls());
    std::atomic<bool> done{false};
    std::atomic<int> out_of_order{0};
    std::thread taker([&] {
      std::array<Capture, 1024> buffer;
      std::array<uint32_t, 12> last{};
      while (!done.load()) {
        for (int16_t u = 0; u < 4; ++u) {
          for (int8_t c = 0; c < 3; ++c) {
            const std::size_t n = engine.Take(u, c, buffer.data(), buffer.size());
            uint32_t& previous = last[static_cast<std::size_t>(u * 3 + c)];
            for (std::size_t i = 0; i < n; ++i) {
              // The unit's timer runs from its plugging on, across runs (no wrap in this short test).
              if (buffer[i].timer <= previous) out_of_order.fetch_add(1);
              previous = buffer[i].timer;
            }
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto commander = [&](int16_t first_unit) {
      for (int round = 0; round < 15; ++round) {
        for (int16_t u = first_unit; u < first_unit + 2; ++u) {
          for (int8_t c = 0; c < 3; ++c) {
            EXPECT_EQ(engine.Start(u, c, ChannelSetup{}), PELCOR_OK);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int16_t u = first_unit; u < first_unit + 2; ++u) {
          for (int8_t c = 0; c < 3; ++c)
            EXPECT_EQ(engine.Stop(u, c, round % 2 == 0 ? StopMode::kDrain : StopMode::kDiscard), PELCOR_OK);
        }
      }
      for (int16_t u = first_unit; u < first_unit + 2; ++u) (void)engine.Start(u, 0, ChannelSetup{});
    };
    std::thread a(commander, int16_t{0});
    std::thread b(commander, int16_t{2});
    a.join();
    b.join();
    done.store(true);
    taker.join();
    EXPECT_EQ(out_of_order.load(), 0);
  }  // the engine ends with Ch1 of every unit still running
  Pelcor_Unload();
  virt::UnplugAll();
}

}  // namespace

namespace {

// Channel calls of units whose FIFOs stay empty.
PelcorResult NoStop(int16_t, int8_t) {
  return PELCOR_OK;
}
PelcorResult EmptyRead(int16_t, int8_t, int16_t* count, int32_t*, int32_t*) {
  *count = 0;
  return PELCOR_OK;
}

}  // namespace

#ifndef _WIN32
namespace {

// The unit's thread asks for real-time scheduling: one step above a maker that runs real-time, the
// engine's own priority directly where the process may take it (the library's calls run on the
// unit's thread, so the fake start sees its priority). The status tells what it got.
std::atomic<int> g_start_policy{-1};
std::atomic<int> g_start_priority{-1};

PelcorResult RecordingStart(int16_t, int8_t, int8_t, int8_t, int8_t) {
  int policy = 0;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  g_start_policy.store(policy);
  g_start_priority.store(param.sched_priority);
  return PELCOR_OK;
}

TEST(EngineThreads, UnitThreadTakesRealTimeWhereAllowed) {
  struct Case {
    int policy;
    int priority;
    int expected_policy;
    int expected_priority;
  };
  const int top = sched_get_priority_max(SCHED_FIFO);
  // The ordinary maker comes last: the real-time ones skip the test first where the process may not
  // take a real-time policy, and where it may, the engine's own request is granted directly.
  const Case cases[] = {
      {SCHED_FIFO, 10, SCHED_FIFO, 11},
      {SCHED_RR, 20, SCHED_RR, 21},
      {SCHED_FIFO, top, SCHED_FIFO, top},  // already at the top: stays there
      {SCHED_OTHER, 0, SCHED_FIFO, pelcor::kRequestedPriority},
  };
  int old_policy = 0;
  sched_param old_param{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &old_policy, &old_param), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    sched_param param{};
    param.sched_priority = c.priority;
    if (pthread_setschedparam(pthread_self(), c.policy, &param) != 0) {
      GTEST_SKIP() << "this process may not take a real-time policy (needs CAP_SYS_NICE)";
    }
    // The steady clock is the engine's own whether it is named (as the commands do) or not.
    for (pelcor::EngineClock* clock :
         {static_cast<pelcor::EngineClock*>(nullptr), &pelcor::SteadyEngineClock()}) {
      SCOPED_TRACE(clock == nullptr ? "no clock named" : "the steady clock named");
      g_start_policy.store(-1);
      ChannelStatus status;
      {
        pelcor::EngineOptions options;
        options.clock = clock;
        AcquisitionEngine engine(pelcor::LibraryCalls{&RecordingStart, &NoStop, &EmptyRead}, options);
        EXPECT_EQ(engine.Start(0, 0, ChannelSetup{}), PELCOR_OK);
        status = engine.Status(0, 0);
      }
      EXPECT_EQ(g_start_policy.load(), c.expected_policy);
      EXPECT_EQ(g_start_priority.load(), c.expected_priority);
      EXPECT_EQ(status.scheduling, pelcor::ThreadScheduling::kRealTime);
    }
    ASSERT_EQ(pthread_setschedparam(pthread_self(), old_policy, &old_param), 0);
  }
}
}  // namespace
#endif

namespace {

// What the unit's thread got reaches every channel's status at its start, per unit, whatever the
// system grants (the request is a stand-in here: unit 1's thread is refused).
pelcor::ThreadScheduling GrantAllButUnitOne(const pelcor::CallerScheduling&) {
  static std::atomic<int> made{0};
  return made.fetch_add(1) == 1 ? pelcor::ThreadScheduling::kNormal : pelcor::ThreadScheduling::kRealTime;
}

PelcorResult AnyStart(int16_t, int8_t, int8_t, int8_t, int8_t) {
  return PELCOR_OK;
}

TEST(EngineThreads, StatusTellsTheUnitThreadsScheduling) {
  pelcor::EngineOptions options;
  options.raise_unit_thread = &GrantAllButUnitOne;
  AcquisitionEngine engine(pelcor::LibraryCalls{&AnyStart, &NoStop, &EmptyRead}, options);
  EXPECT_EQ(engine.Status(0, 0).scheduling, pelcor::ThreadScheduling::kNormal);  // before any start
  for (int16_t unit = 0; unit < 2; ++unit) {  // the units' threads are made in this order
    for (int8_t channel = 0; channel < 3; ++channel) {
      ASSERT_EQ(engine.Start(unit, channel, ChannelSetup{}), PELCOR_OK);
      EXPECT_EQ(engine.Status(unit, channel).scheduling,
                unit == 1 ? pelcor::ThreadScheduling::kNormal : pelcor::ThreadScheduling::kRealTime)
          << "unit " << unit << " channel " << int{channel};
    }
  }
  EXPECT_EQ(engine.Stop(0, 0), PELCOR_OK);
  EXPECT_EQ(engine.Status(0, 0).scheduling, pelcor::ThreadScheduling::kRealTime);  // kept after a stop
}

}  // namespace
