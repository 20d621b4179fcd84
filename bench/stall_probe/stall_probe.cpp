// The machine's own stalls, measured beside a load run: a thread that does nothing but sleep 1 ms at
// a time and note how late each wake-up comes. It first asks for the scheduling that the engine's
// unit threads ask for (pelcor/thread_priority.h: real-time directly, through RealtimeKit, or one
// step above a creator that runs real-time), from a process started as the program under test is,
// so it shows what those threads could not have done better: a unit's FIFO lasts 512 / rate
// (25.6 ms at 20 kHz), and a reader that wakes later than that loses captures however it paces its
// visits. A virtual machine whose virtual CPU the host takes away for a while shows such stalls even
// to a real-time thread and when the guest's load is light.
//
//   stall_probe --seconds S
//
// Prints one line: "stall_probe worst_ms=W over5=N over10=M wakeups=K scheduling=real-time|normal".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pelcor/thread_priority.h"

namespace {

void Measure(double seconds, double& worst_ms, long& over5, long& over10, long& wakeups) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSleep = std::chrono::milliseconds(1);
  const auto end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    const auto asleep = Clock::now();
    std::this_thread::sleep_for(kSleep);
    const double late_ms = std::chrono::duration<double, std::milli>(Clock::now() - asleep - kSleep).count();
    worst_ms = std::max(worst_ms, late_ms);
    over5 += late_ms > 5 ? 1 : 0;
    over10 += late_ms > 10 ? 1 : 0;
    ++wakeups;
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: stall_probe --seconds S (S > 0)\n");
    return 2;
  }
  const pelcor::CallerScheduling creator = pelcor::ThisThreadScheduling();
  pelcor::ThreadScheduling scheduling = pelcor::ThreadScheduling::kNormal;
  double worst_ms = 0;
  long over5 = 0;
  long over10 = 0;
  long wakeups = 0;
  std::thread probe([&] {
    scheduling = pelcor::RaiseThisThread(creator);
    Measure(seconds, worst_ms, over5, over10, wakeups);
  });
  probe.join();
  std::printf("stall_probe worst_ms=%.1f over5=%ld over10=%ld wakeups=%ld scheduling=%s\n", worst_ms, over5,
              over10, wakeups, pelcor::ThreadSchedulingName(scheduling));
  return 0;
}
