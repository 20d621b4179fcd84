// The acquisition engine's time on the virtual units' manual clock, for tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pelcor/acquisition_engine.h"
#include "wdapi1021_virtual.h"

namespace pelcor::testing {

// The engine's pauses on the units' manual clock. Held: a pause lasts until the engine gets a
// command (it is counted in pieces of 10 ms), and only the test moves the clock. Released: a pause moves the
// clock to its end at once, so that a run of seconds takes as long as its reads; up to `until` at
// most, where the clock stops as if held, so that a test thread the machine delays cannot be
// outrun by seconds of captures. Transfers on a slow bus move the units' clock by themselves, and
// rounds longer than the engine's pause follow one another with no pause at all: so the engine is
// told no time later than `until`, and from there it pauses (10 ms at a time) after every round.
class VirtualEngineClock final : public pelcor::EngineClock {
 public:
  uint64_t NowNs() override {
    const uint64_t now = wdapi::virt::ClockNow();
    return released_.load() ? std::min(now, until_.load()) : now;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 uint64_t deadline_ns) override {
    pauses_.fetch_add(1);
    if (released_.load() && deadline_ns <= until_.load()) {
      wdapi::virt::SetClock(deadline_ns);
      return;
    }
    if (released_.load() && wdapi::virt::ClockNow() < until_.load()) wdapi::virt::SetClock(until_.load());
    wake.wait_for(lock, std::chrono::milliseconds(10));  // held: only the test moves the clock
  }
  void Release(uint64_t until_ns = UINT64_MAX) {
    until_.store(until_ns);
    released_.store(true);
  }
  int pauses() const { return pauses_.load(); }

 private:
  std::atomic<bool> released_{false};
  std::atomic<uint64_t> until_{UINT64_MAX};
  std::atomic<int> pauses_{0};
};

}  // namespace pelcor::testing
