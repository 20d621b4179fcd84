// The engine's C face on virtual units (steady clock): its contract's order of results, and calls
// from several threads at once, with Close waiting for the ones in progress.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "pelcor_recorder.h"
#include "wdapi1021_virtual.h"

namespace {

namespace virt = wdapi::virt;

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    virt::UnplugAll();
    virt::UseVirtualBackend(true);
    key_ = virt::PlugUnit(virt::UnitConfig{0, {1000.0, 2000.0, 500.0}});
  }
  void TearDown() override {
    PelcorRec_Close();
    virt::UnplugAll();
    virt::UseVirtualBackend(false);
  }
  virt::UnitKey key_ = 0;
};

TEST_F(Recorder, ResultsComeInTheContractsOrder) {
  std::array<uint32_t, 4> timers{};
  std::array<uint8_t, 4> marks{};
  int32_t taken = -1;
  PelcorRecStatus status{};
  uint16_t present = 0;
  struct Case {
    const char* what;
    PelcorResult expected;
    PelcorResult (*call)(uint32_t*, uint8_t*, int32_t*, PelcorRecStatus*, uint16_t*);
  };
  const Case closed[] = {
      {"units", PELCOR_REC_NOT_OPEN,
       [](uint32_t*, uint8_t*, int32_t*, PelcorRecStatus*, uint16_t* p) { return PelcorRec_Units(p); }},
      {"start of unit 9", PELCOR_REC_NOT_OPEN,
       [](uint32_t*, uint8_t*, int32_t*, PelcorRecStatus*, uint16_t*) {
         return PelcorRec_Start(9, 0, 0, 0, 0);
       }},
      {"take of unit 9", PELCOR_REC_NOT_OPEN,
       [](uint32_t* t, uint8_t* m, int32_t* n, PelcorRecStatus*, uint16_t*) {
         return PelcorRec_Take(9, 0, t, m, 4, n);
       }},
  };
  for (const Case& c : closed)
    EXPECT_EQ(c.call(timers.data(), marks.data(), &taken, &status, &present), c.expected) << c.what;
  EXPECT_EQ(taken, -1) << "a refused take writes nothing";

  EXPECT_EQ(PelcorRec_Open(-1), PELCOR_BAD_PARAMETER);
  ASSERT_EQ(PelcorRec_Open(0), PELCOR_OK);
  EXPECT_EQ(PelcorRec_Open(0), PELCOR_REC_ALREADY_OPEN);
  const Case open[] = {
      {"units to null", PELCOR_BAD_PARAMETER,
       [](uint32_t*, uint8_t*, int32_t*, PelcorRecStatus*, uint16_t*) { return PelcorRec_Units(nullptr); }},
      {"take of unit 4 into null", PELCOR_BAD_UNIT_ID,
       [](uint32_t*, uint8_t*, int32_t*, PelcorRecStatus*, uint16_t*) {
         return PelcorRec_Take(4, 0, nullptr, nullptr, 4, nullptr);
       }},
      {"take of channel 3", PELCOR_BAD_PARAMETER,
       [](uint32_t* t, uint8_t* m, int32_t* n, PelcorRecStatus*, uint16_t*) {
         return PelcorRec_Take(0, 3, t, m, 4, n);
       }},
      {"take into null marks", PELCOR_BAD_PARAMETER,
       [](uint32_t* t, uint8_t*, int32_t* n, PelcorRecStatus*, uint16_t*) {
         return PelcorRec_Take(0, 0, t, nullptr, 4, n);
       }},
      {"take of room -1", PELCOR_BAD_PARAMETER,
       [](uint32_t* t, uint8_t* m, int32_t* n, PelcorRecStatus*, uint16_t*) {
         return PelcorRec_Take(0, 0, t, m, -1, n);
       }},
      {"status of unit -1", PELCOR_BAD_UNIT_ID,
       [](uint32_t*, uint8_t*, int32_t*, PelcorRecStatus* s, uint16_t*) {
         return PelcorRec_Status(-1, 0, s);
       }},
      {"start of unit 4", PELCOR_BAD_UNIT_ID,
       [](uint32_t*, uint8_t*, int32_t*, PelcorRecStatus*, uint16_t*) {
         return PelcorRec_Start(4, 0, 0, 0, 0);
       }},
      {"start at base 5", PELCOR_BAD_PARAMETER,
       [](uint32_t*, uint8_t*, int32_t*, PelcorRecStatus*, uint16_t*) {
         return PelcorRec_Start(0, 0, 0, 0, 5);
       }},
      {"start of absent unit 1", PELCOR_NO_UNIT,
       [](uint32_t*, uint8_t*, int32_t*, PelcorRecStatus*, uint16_t*) {
         return PelcorRec_Start(1, 0, 0, 0, 0);
       }},
      {"stop of absent unit 1", PELCOR_NO_UNIT,
       [](uint32_t*, uint8_t*, int32_t*, PelcorRecStatus*, uint16_t*) { return PelcorRec_Stop(1, 2); }},
      {"units", PELCOR_OK,
       [](uint32_t*, uint8_t*, int32_t*, PelcorRecStatus*, uint16_t* p) { return PelcorRec_Units(p); }},
      {"take of a channel never started", PELCOR_OK,
       [](uint32_t* t, uint8_t* m, int32_t* n, PelcorRecStatus*, uint16_t*) {
         return PelcorRec_Take(0, 1, t, m, 4, n);
       }},
  };
  for (const Case& c : open)
    EXPECT_EQ(c.call(timers.data(), marks.data(), &taken, &status, &present), c.expected) << c.what;
  EXPECT_EQ(present, 1u) << "unit 0 alone is plugged";
  EXPECT_EQ(taken, 0);
}

// Three threads take a channel each and read its status while the main thread restarts the
// channels; then Close comes while they still call. Every capture of a run is one period after the
// one before, every call returns a result of the contract, and after Close every call says so.
TEST_F(Recorder, CallsFromSeveralThreadsAndACloseAmongThem) {
  ASSERT_EQ(PelcorRec_Open(0), PELCOR_OK);
  constexpr std::array<uint32_t, 3> kPeriod{10000, 5000, 20000};  // 100 ns ticks at 1000/2000/500 Hz
  std::atomic<int> runs{0};
  std::atomic<bool> closed{false};
  std::array<std::atomic<int>, 3> wrong{};
  std::array<std::atomic<uint64_t>, 3> checked{};
  std::vector<std::thread> takers;
  for (int8_t ch = 0; ch < 3; ++ch) {
    takers.emplace_back([&, ch] {
      std::array<uint32_t, 256> timers{};
      std::array<uint8_t, 256> marks{};
      int run = -1;
      bool have_last = false;
      uint32_t last = 0;
      for (;;) {
        const int now_run = runs.load();
        int32_t taken = 0;
        const PelcorResult r = PelcorRec_Take(0, ch, timers.data(), marks.data(), 256, &taken);
        PelcorRecStatus status{};
        const PelcorResult s = PelcorRec_Status(0, ch, &status);
        if (closed.load() && (r == PELCOR_REC_NOT_OPEN || s == PELCOR_REC_NOT_OPEN)) return;
        if (r != PELCOR_OK || s != PELCOR_OK) ++wrong[static_cast<std::size_t>(ch)];
        if (now_run != run) have_last = false;  // a start empties the queue and begins a new series
        run = now_run;
        for (int32_t i = 0; i < taken; ++i) {
          const uint32_t timer = timers[static_cast<std::size_t>(i)];
          if (have_last && timer - last != kPeriod[static_cast<std::size_t>(ch)] && runs.load() == run) {
            ++wrong[static_cast<std::size_t>(ch)];
          }
          if (have_last) ++checked[static_cast<std::size_t>(ch)];
          have_last = true;
          last = timer;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (int run = 0; run < 3; ++run) {
    for (int8_t ch = 0; ch < 3; ++ch) ASSERT_EQ(PelcorRec_Start(0, ch, 0, 0, 0), PELCOR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int8_t ch = 0; ch < 3; ++ch) ASSERT_EQ(PelcorRec_Stop(0, ch), PELCOR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++runs;
  }
  for (int8_t ch = 0; ch < 3; ++ch) ASSERT_EQ(PelcorRec_Start(0, ch, 0, 0, 0), PELCOR_OK);
  closed.store(true);
  PelcorRec_Close();  // the channels still run: Close stops them
  for (std::thread& t : takers) t.join();
  for (std::size_t ch = 0; ch < 3; ++ch) {
    EXPECT_EQ(wrong[ch].load(), 0) << "Ch" << ch + 1;
    EXPECT_GT(checked[ch].load(), 0u) << "Ch" << ch + 1;
  }
  EXPECT_FALSE(virt::InspectChannel(key_, 0)->running) << "Close sent the stop";
}

}  // namespace
