// Waiting in tests for something that another thread brings about: the kit files units on a thread
// of its own, the engine acquires on its own, a server counts its connections on its own.
#pragma once

#include <chrono>
#include <thread>

namespace pelcor::testing {

// Far beyond any normal delay, so that a loaded machine does not fail a test; a test that meets it
// has found a fault.
inline constexpr std::chrono::seconds kWaitDeadline{20};

// Polls until `done()` holds; false when the deadline passes first.
template <class Done>
bool WaitFor(Done done, std::chrono::milliseconds deadline = kWaitDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace pelcor::testing
