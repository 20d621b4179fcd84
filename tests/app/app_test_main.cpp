// One QApplication for every test, on the offscreen platform unless the caller chose another.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Units come only from the tests' own plugs.
  qunsetenv("PELCOR_VIRTUAL_UNITS");
  qunsetenv("PELCOR_VIRTUAL_LATENCY_US");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
