// Shared fixture of the window tests: the real PELCORIO (through the program's bindings) over the
// kit's virtual units, the dialogs replaced by a recorder, and waits that run the event loop.
#pragma once

#include <gtest/gtest.h>

#include <QStringList>
#include <QTest>

#include <memory>
#include <optional>

#include "dialogs.h"
#include "pelcorio_binding.h"
#include "recording_dialogs.h"
#include "virtual_bus.h"
#include "wdapi1021_virtual.h"

namespace pelcor_test {

namespace virt = wdapi::virt;

// Conditions that depend on the kit's threads and the windows' timers are waited for with the event
// loop running; the deadline is far beyond the few 100 ms periods they take.
template <class Done>
bool WaitUntil(Done done) {
  return QTest::qWaitFor(done, 5000);
}

using pelcor::testing::RecordingDialogs;

inline virt::UnitConfig Unit(int unit_id) {
  return pelcor::testing::VirtualUnit(unit_id,
                                      {0.0, 0.0, 0.0});  // the window tests need presence, not captures
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { pelcor::InstallDialogs(&dialogs_); }
  void TearDown() override {
    pelcor::Pelcor_Unload();
    pelcor::InstallDialogs(nullptr);
  }

  // Plugs a unit and waits until the library has filed it (the connection must be open).
  virt::UnitKey PlugFiled(int unit_id) {
    const virt::UnitKey key = virt::PlugUnit(Unit(unit_id));
    EXPECT_TRUE(WaitUntil([&] { return pelcor::Pelcor_Chk(static_cast<int16_t>(unit_id)) == 0; }))
        << "unit " << unit_id << " was not filed";
    return key;
  }
  void UnplugGone(virt::UnitKey key, int unit_id) {
    EXPECT_TRUE(virt::UnplugUnit(key));
    EXPECT_TRUE(WaitUntil([&] { return pelcor::Pelcor_Chk(static_cast<int16_t>(unit_id)) != 0; }))
        << "unit " << unit_id << " stayed filed";
  }

  pelcor::testing::VirtualBus bus_{pelcor::testing::VirtualBus::kRunningClock};
  RecordingDialogs dialogs_;
};

}  // namespace pelcor_test
