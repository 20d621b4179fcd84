// The main() of the suites that drive the program's windows: one Qt application on the offscreen
// platform (unless the caller chose another) and the C locale, so that texts such as the header's
// date line and the decimal mark are predictable. Units come only from the tests' own plugs.
//
// Built with PELCOR_TEST_MANUAL_CLOCK, the suite runs on the kit's virtual bus and manual clock with
// one driver connection open for the whole run, so every capture time is known, and the acquisition
// engine visits the units only when a test asks.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

namespace {

// What the tests left posted (a queued replot, an object's deferred delete) runs before the
// application ends, as the program's own event loop would have run it; the leak checker would
// otherwise find it.
int Finish(int result) {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return result;
}

}  // namespace

#ifdef PELCOR_TEST_MANUAL_CLOCK
#include "acquisition.h"
#include "pelcorio_binding.h"
#include "virtual_engine_clock.h"
#include "wdapi1021_virtual.h"
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("LC_ALL", "C", 1);
  unsetenv("PELCOR_VIRTUAL_UNITS");
  unsetenv("PELCOR_VIRTUAL_LATENCY_US");
  QApplication app(argc, argv);
#ifdef PELCOR_TEST_MANUAL_CLOCK
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  wdapi::virt::UseVirtualBackend(true);
  wdapi::virt::UseManualClock(true);
  // The engine visits the units only when a test asks (RoundNow), so that every transfer and every
  // capture time follows from what the test does.
  pelcor::testing::VirtualEngineClock clock;  // what the engine measures takes the units' time
  pelcor::EngineOptions options;
  options.manual_rounds = true;
  options.clock = &clock;
  pelcor::SetAcquisitionOptions(options);
  pelcor::Pelcor_Load();
  const int result = Finish(RUN_ALL_TESTS());
  pelcor::EndAcquisition();
  pelcor::Pelcor_Unload();
  return result;
#else
  return Finish(RUN_ALL_TESTS());
#endif
}
