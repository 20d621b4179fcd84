#include "unit_presence.h"

#include "pelcorio_binding.h"
#include "wait_for.h"

namespace pelcor::testing {

bool WaitForPresence(int16_t unit_id, bool present) {
  return WaitFor([&] { return (Pelcor_Chk(unit_id) == 0) == present; });
}

}  // namespace pelcor::testing
