// The engine's C face on virtual units (steady clock): its contract's order of results, and calls
// from several threads at once, with Close waiting for the ones in progress.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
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
// Every result either library gives has its own text in both languages, also while the recorder is
// closed; any other code reads the same fallback.
TEST(RecorderResultText, EveryResultHasItsOwnTextsAndOthersTheFallback) {
  const int32_t results[] = {PELCOR_OK,           PELCOR_BAD_UNIT_ID,      PELCOR_NO_DRIVER,
                             PELCOR_NO_UNIT,      PELCOR_BAD_PARAMETER,    PELCOR_USB_ERROR,
                             PELCOR_REC_NOT_OPEN, PELCOR_REC_ALREADY_OPEN, PELCOR_REC_NO_MEMORY};
  const std::string unknown_english = PelcorRec_ResultText(-1, 0);
  const std::string unknown_japanese = PelcorRec_ResultText(-1, 1);
  EXPECT_EQ(unknown_english, "unknown result");
  EXPECT_EQ(unknown_japanese, "不明な結果です");
  std::set<std::string> seen;
  for (const int32_t code : results) {
    const std::string english = PelcorRec_ResultText(code, 0);
    const std::string japanese = PelcorRec_ResultText(code, 1);
    EXPECT_FALSE(english.empty() || japanese.empty()) << code;
    EXPECT_NE(english, unknown_english) << code;
    EXPECT_NE(japanese, unknown_japanese) << code;
    EXPECT_NE(english, japanese) << code;
    EXPECT_STREQ(PelcorRec_ResultText(code, 7), japanese.c_str()) << code << ": any flag but 0 is Japanese";
    EXPECT_TRUE(seen.insert(english).second) << code << ": " << english << " twice";
    EXPECT_TRUE(seen.insert(japanese).second) << code << ": " << japanese << " twice";
  }
  EXPECT_STREQ(PelcorRec_ResultText(PELCOR_USB_ERROR, 0), "USB communication error");
  EXPECT_STREQ(PelcorRec_ResultText(PELCOR_USB_ERROR, 1), "USB通信エラーです");
  for (const int32_t code : {3, 10, 31, 35, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(PelcorRec_ResultText(code, 0), unknown_english) << code;
    EXPECT_EQ(PelcorRec_ResultText(code, 1), unknown_japanese) << code;
  }
}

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

// Captures the queue had no room for at the end of a run come before no capture that could carry
// their mark: the status says so, and every capture taken is exact and unmarked.
TEST_F(Recorder, StatusTellsALossAfterTheLastCapture) {
  ASSERT_EQ(PelcorRec_Open(1000), PELCOR_OK);
  ASSERT_EQ(PelcorRec_Start(0, 1, 0, 0, 0), PELCOR_OK);  // 2000 Hz: the queue is full after 0.5 s
  PelcorRecStatus status{};
  for (int i = 0; i < 2000 && status.queue_dropped == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(PelcorRec_Status(0, 1, &status), PELCOR_OK);
  }
  ASSERT_GT(status.queue_dropped, 0u);
  EXPECT_EQ(status.lost_at_end, 0) << "not while the channel runs: the next capture kept will be marked";
  EXPECT_GT(status.longest_gap_ns, 0u) << "the engine's visits are timed";
  EXPECT_EQ(status.longest_full_gap_ns == 0, status.fifo_full_visits == 0);
  ASSERT_EQ(PelcorRec_Stop(0, 1), PELCOR_OK);
  std::vector<uint32_t> timers(2000);
  std::vector<uint8_t> marks(2000);
  int32_t taken = 0;
  ASSERT_EQ(PelcorRec_Take(0, 1, timers.data(), marks.data(), 2000, &taken), PELCOR_OK);
  ASSERT_EQ(taken, 1000);
  for (int32_t i = 1; i < taken; ++i) {
    ASSERT_EQ(timers[static_cast<std::size_t>(i)] - timers[static_cast<std::size_t>(i) - 1], 5000u) << i;
    ASSERT_EQ(marks[static_cast<std::size_t>(i)], 0) << i;
  }
  ASSERT_EQ(PelcorRec_Status(0, 1, &status), PELCOR_OK);
  EXPECT_EQ(status.lost_at_end, 1);
  EXPECT_EQ(status.overflow_marks, 0u);
  ASSERT_EQ(PelcorRec_Start(0, 1, 0, 0, 0), PELCOR_OK);
  ASSERT_EQ(PelcorRec_Status(0, 1, &status), PELCOR_OK);
  EXPECT_EQ(status.lost_at_end, 0) << "a start begins a new run";
}

// On a slow bus the kit files each unit plugged in at the start with transfers of its own: Open
// returns once all are filed, so that the first call finds them.
TEST_F(Recorder, OpenWaitsUntilSlowUnitsAreFiled) {
  (void)virt::PlugUnit(virt::UnitConfig{2, {0, 0, 0}});
  ASSERT_EQ(::setenv("PELCOR_VIRTUAL_LATENCY_US", "200000", 1), 0);  // 200 ms per transfer
  const PelcorResult opened = PelcorRec_Open(0);
  ::unsetenv("PELCOR_VIRTUAL_LATENCY_US");
  ASSERT_EQ(opened, PELCOR_OK);
  uint16_t present = 0;
  ASSERT_EQ(PelcorRec_Units(&present), PELCOR_OK);
  EXPECT_EQ(present, 0b101u) << "units 0 and 2";
}

// Three threads keep starting and stopping channels (each call holds the recorder for a transfer
// or two, and they overlap); a Close from a fourth gets in among them, and they then see it.
TEST_F(Recorder, CloseGetsInWhileOthersKeepCalling) {
  ASSERT_EQ(PelcorRec_Open(0), PELCOR_OK);
  std::atomic<int> calls{0};
  std::array<std::atomic<bool>, 3> saw_close{};
  std::vector<std::thread> callers;
  for (int8_t ch = 0; ch < 3; ++ch) {
    callers.emplace_back([&, ch] {
      // Bounded: a Close that could not get in would leave them calling until here.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until) {
        const PelcorResult r =
            (calls.fetch_add(1) % 2 == 0) ? PelcorRec_Start(0, ch, 0, 0, 0) : PelcorRec_Stop(0, ch);
        if (r == PELCOR_REC_NOT_OPEN) {
          saw_close[static_cast<std::size_t>(ch)] = true;
          return;
        }
      }
    });
  }
  while (calls.load() < 300) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PelcorRec_Close();
  for (std::thread& t : callers) t.join();
  for (std::size_t ch = 0; ch < 3; ++ch)
    EXPECT_TRUE(saw_close[ch].load()) << "Ch" << ch + 1 << " kept calling";
}

}  // namespace
