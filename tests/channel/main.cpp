// One Qt application and one driver connection for the whole run, on the virtual bus and its
// manual clock. The C locale makes the header's date line predictable ("Mar-05 2024 ...").
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "pelcorio.h"
#include "wdapi1021_virtual.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("LC_ALL", "C", 1);
  unsetenv("PELCOR_VIRTUAL_UNITS");
  QApplication app(argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  wdapi::virt::UseVirtualBackend(true);
  wdapi::virt::UseManualClock(true);
  pelcor::Pelcor_Load();
  const int result = RUN_ALL_TESTS();
  pelcor::Pelcor_Unload();
  return result;
}
