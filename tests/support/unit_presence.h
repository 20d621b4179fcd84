// The kit files units on a thread of its own: tests wait for the library's view to change.
#pragma once

#include <cstdint>

namespace pelcor::testing {

// Waits (wait_for.h) until Pelcor_Chk(unit_id) says the unit is (or is not) there.
bool WaitForPresence(int16_t unit_id, bool present);

}  // namespace pelcor::testing
