#include "run_waits.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "command.h"
#include "pelcorio.h"

namespace pelcor::cli {

RunConnection::RunConnection() {
#if defined(SIGXFSZ)
  (void)std::signal(SIGXFSZ, SIG_IGN);  // the previous disposition is of no use here
#endif
  Pelcor_Load();
}

RunConnection::~RunConnection() {
  Pelcor_Unload();
}

std::optional<int> MissingUnit(const std::vector<int>& units) {
  const auto deadline = std::chrono::steady_clock::now() + kUnitWait;
  for (;;) {
    std::optional<int> missing;
    for (int unit : units) {
      if (Pelcor_Chk(static_cast<int16_t>(unit)) != PELCOR_OK) {
        missing = unit;
        break;
      }
    }
    if (!missing || std::chrono::steady_clock::now() >= deadline) return missing;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<std::set<int>> SettledUnits(const std::atomic<bool>* interrupted) {
  constexpr auto kSettle = std::chrono::milliseconds(300);
  std::set<int> present;
  auto changed = std::chrono::steady_clock::now();
  const auto deadline = changed + kUnitWait;
  for (;;) {
    if (Flag(interrupted)) return std::nullopt;
    std::set<int> now_present;
    for (int16_t id = 0; id < PELCOR_UNIT_IDS; ++id) {
      if (Pelcor_Chk(id) == PELCOR_OK) now_present.insert(id);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now_present != present) {
      present = std::move(now_present);
      changed = now;
    } else if (now - changed >= kSettle || now >= deadline) {
      return present;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void WaitUntil(EngineClock& clock, uint64_t deadline_ns) {
  std::mutex mu;
  std::condition_variable wake;
  std::unique_lock lock(mu);
  do {  // at least once: a clock that only the run moves learns of the pause only here
    clock.WaitUntil(lock, wake, deadline_ns);
  } while (clock.NowNs() < deadline_ns);
}

}  // namespace pelcor::cli
