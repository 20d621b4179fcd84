// A unit panel bound to a virtual unit 0 on the manual clock, with a recording Dialogs, for driving
// the acquisition tick by hand.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialogs.h"
#include "recording_dialogs.h"
#include "unit_panel.h"
#include "wdapi1021_virtual.h"

namespace pelcor::testing {

inline constexpr uint32_t kCommandPipe = 0x02;
inline constexpr uint32_t kReplyPipe = 0x83;

class TickTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Plugs unit 0 with these Ch1..Ch3 input frequencies at the current manual time, waits until
  // PELCORIO has filed it, builds and binds a panel and chooses a save file in a fresh folder.
  void Begin(std::array<double, 3> input_hz);
  // Only the first half of Begin: plugs unit 0 and waits until PELCORIO has filed it.
  void Plug(std::array<double, 3> input_hz);

  // One acquisition tick of channel c, as the timer would run it, after the engine has visited the
  // unit: every capture up to the manual clock's "now" is then taken.
  void Tick(int c);

  // Moves the manual clock on.
  static void Advance(uint64_t nanoseconds) { wdapi::virt::AdvanceClock(nanoseconds); }
  // Nanoseconds since the unit was plugged (its epoch).
  uint64_t UnitTime() const { return wdapi::virt::ClockNow() - epoch_ns_; }

  // The commands the unit received on pipe 0x02 since the last call (recording is on).
  std::vector<std::vector<uint8_t>> TakeCommands();
  // Whether the unit's channel is capturing, and how many entries its FIFO holds.
  bool ChannelRunning(int c) const;
  int FifoCount(int c) const;

  // The path of the channel's current log file, and its lines decoded from CP932 (header included;
  // every line must end with CR LF).
  QString LogPathOf(int c) const;
  std::vector<std::string> ReadLog(int c) const;

  // Whether a label carries the background that SetLabelBackground(bgr) gives.
  static bool HasBackground(QLabel* label, uint32_t bgr);

  std::unique_ptr<DevForm> panel_;
  RecordingDialogs dialogs_;
  wdapi::virt::UnitKey unit_ = 0;
  std::unique_ptr<QTemporaryDir> folder_;

 private:
  uint64_t epoch_ns_ = 0;
  bool plugged_ = false;
};

// The lines of a log file decoded from CP932; fails the current test when a line lacks its CR LF.
std::vector<std::string> ReadLogFile(const QString& path);

}  // namespace pelcor::testing
