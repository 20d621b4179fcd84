#include "unit_presence.h"

#include <chrono>
#include <thread>

#include "pelcorio_binding.h"

namespace pelcor::testing {

bool WaitForPresence(int16_t unit_id, bool present) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if ((Pelcor_Chk(unit_id) == 0) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace pelcor::testing
