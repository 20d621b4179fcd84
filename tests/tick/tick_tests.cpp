// The acquisition tick, driven by hand on a real panel over the real PELCORIO and a virtual unit
// whose manual clock makes every capture known: an input of f Hz gives pulse k at k/f seconds after
// the unit was plugged, and the 100 ns base captures it as k * 1e7 / f.
#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTimer>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "acquisition.h"
#include "full_disk.h"
#include "interval_list_model.h"
#include "list_box.h"
#include "log_file.h"
#include "pelcorio_binding.h"
#include "tick_fixture.h"

namespace pelcor::testing {
namespace {

using wdapi::virt::Fault;
using wdapi::virt::FaultKind;

constexpr uint64_t kMs = 1'000'000;  // ns
constexpr uint64_t kUs = 1'000;

std::string Str(const QString& text) {
  return text.toStdString();
}

// count * 100 / 512 to the nearest whole number, an exact half to the even neighbour, in integers.
int UsagePercent(int count) {
  const int scaled = count * 25;
  int q = scaled / 128;
  const int twice_rest = 2 * (scaled % 128);
  if (twice_rest > 128 || (twice_rest == 128 && q % 2 == 1)) ++q;
  return q;
}

// ---- FIFO usage and the full-FIFO signal ----

// Every count the library can report, in log mode: the percent text, the full signal at 512 only,
// and each counted entry taken out. The list is emptied between steps so that it never fills.
TEST_F(TickTest, UsageTextForEveryCountAndFullSignalAt512) {
  Begin({1000.0, 0.0, 0.0});
  panel_->CmdStart_Click(0);
  ASSERT_EQ(Str(panel_->CmdStart[0]->text()), "ログ停止");
  (void)TakeCommands();  // the start command

  const std::map<int, std::string> spelled = {{0, "0%"},     {1, "0%"},    {3, "1%"},    {64, "12%"},
                                              {192, "38%"},  {256, "50%"}, {320, "62%"}, {448, "88%"},
                                              {511, "100%"}, {512, "100%"}};
  IntervalListModel& list = *panel_->ListModel[0];
  for (int count = 0; count <= 512; ++count) {
    SCOPED_TRACE("FIFO count " + std::to_string(count));
    list.Clear();
    Advance(static_cast<uint64_t>(count) * kMs);  // one pulse per ms
    ASSERT_EQ(FifoCount(0), count);
    Tick(0);

    const std::string usage = Str(panel_->LblFifolen[0]->text());
    EXPECT_EQ(usage, std::to_string(UsagePercent(count)) + "%");
    if (const auto it = spelled.find(count); it != spelled.end()) {
      EXPECT_EQ(usage, it->second);
    }
    EXPECT_EQ(list.Count(), count);
    EXPECT_EQ(FifoCount(0), 0);
    const bool full = count == 512;
    EXPECT_EQ(HasBackground(panel_->LblFifolen[0], DevForm::kFifoFullColour), full);
    EXPECT_EQ(Str(panel_->EtcMessage[0]->text()), full ? "FIFOオーバフロー" : "記録中");
    if (count == 0) {
      const std::vector<std::vector<uint8_t>> one_pass = {{0x50, 0x01, 250}};
      EXPECT_EQ(TakeCommands(), one_pass) << "an empty FIFO costs one read that comes back empty";
    }
  }
  // 512 entries at most 250 per command: three reads.
  const std::vector<std::vector<uint8_t>> last_tick = {
      {0x50, 0x01, 250}, {0x50, 0x01, 250}, {0x50, 0x01, 12}};
  const auto commands = TakeCommands();
  ASSERT_GE(commands.size(), last_tick.size());
  EXPECT_EQ(std::vector(commands.end() - 3, commands.end()), last_tick);
  EXPECT_TRUE(dialogs_.messages.empty());
}

TEST_F(TickTest, EmptyFifoLeavesTheListWhereTheUserScrolledIt) {
  Begin({1000.0, 0.0, 0.0});
  panel_->ShowPanel();
  panel_->CmdStart_Click(0);
  ListBox* view = panel_->ListCnt[0];

  Advance(100 * kMs);
  Tick(0);
  ASSERT_EQ(panel_->ListModel[0]->Count(), 100);
  ASSERT_GT(view->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum())
      << "the newest line is brought into view";

  view->scrollToTop();
  Tick(0);  // nothing arrived
  EXPECT_EQ(Str(panel_->LblFifolen[0]->text()), "0%");
  EXPECT_EQ(view->verticalScrollBar()->value(), 0);
  EXPECT_EQ(panel_->ListModel[0]->Count(), 100);
}

// ---- monitor mode ----

// One read of everything the FIFO holds (passes of at most 250 entries, the engine's visit before
// the tick), whatever the input rate; the label shows the interval of the last capture, which
// PrevCapture keeps.
struct MonitorCase {
  int captures;
  std::vector<std::vector<uint8_t>> commands;
  const char* shown;
};
void PrintTo(const MonitorCase& monitor_case, std::ostream* out) {
  *out << monitor_case.captures << " captures";
}

class MonitorTickTest : public TickTest, public ::testing::WithParamInterface<MonitorCase> {};

TEST_P(MonitorTickTest, TakesEveryCountedEntryInOneReadAndShowsTheLast) {
  const MonitorCase& k = GetParam();
  Begin({1000.0, 0.0, 0.0});
  Advance(1500 * kUs);  // started between pulses 1 and 2: captures 20000, 30000, ...
  panel_->MonStart_Click(0);
  ASSERT_EQ(Str(panel_->MonStart[0]->text()), "モニタ停止");
  (void)TakeCommands();

  Advance(static_cast<uint64_t>(k.captures) * kMs);
  Tick(0);

  EXPECT_EQ(TakeCommands(), k.commands);
  EXPECT_EQ(Str(panel_->LblFifolen[0]->text()), std::to_string(UsagePercent(k.captures)) + "%");
  EXPECT_EQ(Str(panel_->LblCount[0]->text()), k.shown);
  EXPECT_EQ(panel_->PrevCapture[0], Fixed4::FromInt(k.captures == 0 ? 0 : (k.captures + 1) * 10000));
  EXPECT_EQ(panel_->ListModel[0]->Count(), 0);
  EXPECT_EQ(FifoCount(0), 0);

  // The next interval is measured from the last capture of the previous tick.
  panel_->Logmode3[0]->setChecked(true);
  Advance(1 * kMs);
  Tick(0);
  EXPECT_EQ(Str(panel_->LblCount[0]->text()), k.captures == 0 ? "2.0000 ms" : "1.0000 ms");
  EXPECT_TRUE(dialogs_.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tick, MonitorTickTest,
    ::testing::Values(
        MonitorCase{3, {{0x50, 0x01, 250}}, "0時間0分0.0010000秒"}, MonitorCase{0, {{0x50, 0x01, 250}}, "0"},
        MonitorCase{1, {{0x50, 0x01, 250}}, "0時間0分0.0020000秒"},
        MonitorCase{512, {{0x50, 0x01, 250}, {0x50, 0x01, 250}, {0x50, 0x01, 12}}, "0時間0分0.0010000秒"}),
    [](const ::testing::TestParamInfo<MonitorCase>& param_info) {
      return "Fifo" + std::to_string(param_info.param.captures);
    });

// ---- log mode ----

TEST_F(TickTest, LogLinesAreNumberedAndWrittenInCaptureOrderAcrossTicks) {
  Begin({1000.0, 0.0, 0.0});
  Advance(1500 * kUs);
  panel_->CmdStart_Click(0);

  Advance(3 * kMs);
  Tick(0);
  Advance(2 * kMs);
  Tick(0);
  EXPECT_EQ(panel_->PrevCapture[0], Fixed4::FromInt(60000));

  const std::vector<std::string> texts = {"0時間0分0.0020000秒", "0時間0分0.0010000秒", "0時間0分0.0010000秒",
                                          "0時間0分0.0010000秒", "0時間0分0.0010000秒"};
  const IntervalListModel& list = *panel_->ListModel[0];
  ASSERT_EQ(list.Count(), 5);
  EXPECT_EQ(list.rowCount(), 5) << "every appended line announced to the view";
  for (int row = 0; row < 5; ++row) {
    const auto text = texts[static_cast<std::size_t>(row)];
    EXPECT_EQ(Str(list.LineText(row)), "[0000" + std::to_string(row) + "]   " + text) << "row " << row;
  }

  // Flushed at the end of each tick, so readable while the run goes on.
  std::vector<std::string> lines = ReadLog(0);
  ASSERT_EQ(lines.size(), 4u + texts.size());
  EXPECT_EQ(std::vector(lines.begin() + 4, lines.end()), texts);
  EXPECT_TRUE(dialogs_.messages.empty());
}

TEST_F(TickTest, DisplayModeChangedMidRunAppliesToTheFollowingValues) {
  Begin({1000.0, 0.0, 0.0});
  panel_->CmdStart_Click(0);

  Advance(2 * kMs);
  Tick(0);
  panel_->Logmode3[0]->setChecked(true);
  Advance(1 * kMs);
  Tick(0);
  panel_->Logmode4[0]->setChecked(true);
  Advance(1 * kMs);
  Tick(0);
  panel_->Logmode2[0]->setChecked(true);
  Advance(1 * kMs);
  Tick(0);

  const std::vector<std::string> texts = {"0時間0分0.0010000秒", "0時間0分0.0010000秒", "1.0000 ms",
                                          "1000.0 μs", "0.0010000 s"};
  const IntervalListModel& list = *panel_->ListModel[0];
  ASSERT_EQ(list.Count(), 5);
  for (int row = 0; row < 5; ++row) {
    EXPECT_EQ(std::string(list.RawText(row)), texts[static_cast<std::size_t>(row)]) << "row " << row;
  }
  panel_->CmdStart_Click(0);
  const std::vector<std::string> lines = ReadLog(0);
  ASSERT_EQ(lines.size(), 4u + texts.size());
  EXPECT_EQ(std::vector(lines.begin() + 4, lines.end()), texts);
}

// 100 kHz and 500 pulses per tick: the 66th tick reaches line 32767 with its 267th entry.
TEST_F(TickTest, FullListStopsTheRunAndDropsTheRestOfTheRead) {
  Begin({100000.0, 0.0, 0.0});
  panel_->ShowPanel();
  panel_->CmdStart_Click(0);
  const int16_t file = panel_->LogFile[0];
  ASSERT_TRUE(LogFiles::Instance().IsOpen(file));

  int ticks = 0;
  while (panel_->MeasTimer[0]->isActive() && ticks < 100) {
    Advance(500 * 10 * kUs);
    Tick(0);
    ++ticks;
  }
  EXPECT_EQ(ticks, 66);

  const IntervalListModel& list = *panel_->ListModel[0];
  ASSERT_EQ(list.Count(), 32767);
  EXPECT_EQ(Str(list.LineText(32766)), "[32766]   0時間0分0.0000100秒");
  EXPECT_EQ(panel_->PrevCapture[0], Fixed4::FromInt(32767 * 100)) << "the dropped entries left no trace";
  EXPECT_EQ(panel_->Stats[0].captures(), 32767u)
      << "the figures describe the file: the dropped entries are not in them";
  EXPECT_EQ(Str(panel_->EtcMessage[0]->text()), "取込数制限で停止");
  EXPECT_EQ(Str(panel_->CmdStart[0]->text()), "ログ開始");
  EXPECT_FALSE(ChannelRunning(0));
  EXPECT_FALSE(LogFiles::Instance().IsOpen(file));
  ListBox* view = panel_->ListCnt[0];
  EXPECT_TRUE(view->viewport()->rect().contains(view->visualRect(list.index(32766))))
      << "line 32766 is in view";
  EXPECT_TRUE(dialogs_.messages.empty());

  const std::vector<std::string> lines = ReadLog(0);
  ASSERT_EQ(lines.size(), 4u + 32767u);
  EXPECT_EQ(lines[4], "0時間0分0.0000100秒");
  EXPECT_EQ(lines.back(), std::string(list.RawText(32766)));
}

TEST_F(TickTest, OtherChannelModeDoesNothing) {
  Begin({1000.0, 0.0, 0.0});
  panel_->CmdStart_Click(0);
  Advance(3 * kMs);
  panel_->ChannelMode[0] = 2;

  Tick(0);
  EXPECT_EQ(Str(panel_->LblFifolen[0]->text()), "");
  EXPECT_EQ(panel_->ListModel[0]->Count(), 0);
  EXPECT_EQ(Acquisition().Status(0, 0).queued, 3u) << "what the engine gathered is left where it is";
  EXPECT_TRUE(panel_->MeasTimer[0]->isActive());
}

// ---- failed library calls ----

struct FaultCase {
  const char* name;
  bool log_mode;
  std::vector<std::pair<uint32_t, Fault>> faults;  // in the order they strike
  std::string usage;                               // LblFifolen afterwards ("" when never counted)
  std::string shown;                               // LblCount afterwards (monitor mode)
  int64_t prev_capture;
  std::size_t data_lines_after_stop;  // log mode: what the stop still takes from the unit
};
void PrintTo(const FaultCase& fault_case, std::ostream* out) {
  *out << fault_case.name;
}

const Fault kFail{FaultKind::kFail, 0};

class TickFaultTest : public TickTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TickFaultTest, ShowsTheMessageWithTheTimerOffAndUsesNothingOfTheFailedCall) {
  const FaultCase& fault_case = GetParam();
  Begin({1000.0, 0.0, 0.0});
  Advance(1500 * kUs);  // captures 20000, 30000, 40000 after the start
  if (fault_case.log_mode) {
    panel_->CmdStart_Click(0);
  } else {
    panel_->MonStart_Click(0);
  }
  ASSERT_TRUE(panel_->MeasTimer[0]->isActive());
  const std::string status = Str(panel_->EtcMessage[0]->text());
  Advance(3 * kMs);
  for (const auto& [pipe, fault] : fault_case.faults)
    ASSERT_TRUE(wdapi::virt::InjectFault(unit_, pipe, fault));

  std::vector<bool> timer_active_at_message;
  dialogs_.on_message = [&](const QString&) {
    timer_active_at_message.push_back(panel_->MeasTimer[0]->isActive());
  };
  Tick(0);

  ASSERT_EQ(dialogs_.messages.size(), 1u);
  EXPECT_EQ(Str(dialogs_.messages[0]), "USB通信エラーです");
  EXPECT_EQ(timer_active_at_message, std::vector<bool>{false});
  EXPECT_FALSE(panel_->MeasTimer[0]->isActive());
  EXPECT_EQ(Str(panel_->LblFifolen[0]->text()), fault_case.usage);
  EXPECT_EQ(Str(panel_->LblCount[0]->text()), fault_case.shown);
  EXPECT_EQ(panel_->PrevCapture[0], Fixed4::FromInt(fault_case.prev_capture));
  EXPECT_EQ(panel_->ListModel[0]->Count(), 0);
  EXPECT_EQ(Str(panel_->EtcMessage[0]->text()), status);
  EXPECT_TRUE(ChannelRunning(0)) << "the unit goes on capturing until the user stops the channel";

  if (fault_case.log_mode) {
    panel_->CmdStart_Click(0);
    EXPECT_EQ(ReadLog(0).size(), 4u + fault_case.data_lines_after_stop)
        << "nothing of the failed read written; the stop takes what the unit still holds";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tick, TickFaultTest,
    ::testing::Values(FaultCase{"LogReadNotSent", true, {{kCommandPipe, kFail}}, "", "0", 0, 3},
                      FaultCase{"LogReplyLost", true, {{kReplyPipe, kFail}}, "", "0", 0, 0},
                      FaultCase{"MonitorReadNotSent", false, {{kCommandPipe, kFail}}, "", "0", 0, 0},
                      FaultCase{"MonitorReplyLost", false, {{kReplyPipe, kFail}}, "", "0", 0, 0}),
    [](const ::testing::TestParamInfo<FaultCase>& param_info) { return std::string(param_info.param.name); });

// A disk that fills up in the middle of a tick: the run ends through the log stop with one message
// naming the file, the file holds whole lines only, and the list shows exactly the lines the file
// holds, no more.
struct DiskCase {
  const char* name;
  bool small_disk;   // a real tmpfs that fills up (ENOSPC); otherwise a file-size limit (EFBIG)
  std::size_t room;  // size limit: bytes allowed past the file's size after the first tick
  const char* reason;
};
void PrintTo(const DiskCase& disk_case, std::ostream* out) {
  *out << disk_case.name;
}

class FullDiskTickTest : public TickTest, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(FullDiskTickTest, ListAndFileKeepTheSameWholeLines) {
  const DiskCase& k = GetParam();
  std::optional<SmallDisk> disk;
  if (k.small_disk) {
    disk.emplace(16 * 1024);
    if (!disk->active()) GTEST_SKIP() << disk->why();
  }
  Begin({1000.0, 0.0, 0.0});
  if (disk) {
    dialogs_.save_choice =
        SaveFileChoice{QString::fromStdString(disk->path() + "/run"), QStringLiteral("run")};
    panel_->FileNameBtn_Click();
  }
  panel_->CmdStart_Click(0);
  const int16_t file = panel_->LogFile[0];
  const QString path = LogPathOf(0);
  Advance(2 * kMs);
  Tick(0);
  ASSERT_EQ(ReadLog(0).size(), 4u + 2u);

  std::vector<bool> timer_active_at_message;
  dialogs_.on_message = [&](const QString&) {
    timer_active_at_message.push_back(panel_->MeasTimer[0]->isActive());
  };
  Advance(300 * kMs);  // 300 lines of 21 bytes: more than either disk takes
  if (disk) {
    // Everything but the pages the log file has: the file's last page still takes some lines.
    QFile filler(QString::fromStdString(disk->path() + "/filler"));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    const QByteArray block(512, 'f');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    Tick(0);
  } else {
    const FileSizeLimit full(static_cast<rlim_t>(QFileInfo(path).size()) + k.room);
    ASSERT_TRUE(full.active());
    Tick(0);
  }

  ASSERT_EQ(dialogs_.messages.size(), 1u);
  EXPECT_EQ(Str(dialogs_.messages[0]),
            "ログファイルに書き込めませんでした: " + Str(path) + " (" + k.reason + ")");
  EXPECT_EQ(timer_active_at_message, std::vector<bool>{false});
  EXPECT_EQ(Str(panel_->CmdStart[0]->text()), "ログ開始");
  EXPECT_FALSE(ChannelRunning(0));
  EXPECT_FALSE(LogFiles::Instance().IsOpen(file));

  const std::vector<std::string> lines = ReadLog(0);  // fails on a line without CR LF
  const IntervalListModel& list = *panel_->ListModel[0];
  ASSERT_EQ(lines.size(), 4u + static_cast<std::size_t>(list.Count()));
  EXPECT_EQ(list.rowCount(), list.Count()) << "the view knows every line, and only those";
  for (int row = 0; row < list.Count(); ++row)
    ASSERT_EQ(lines[4 + static_cast<std::size_t>(row)], std::string(list.RawText(row))) << "row " << row;
  EXPECT_EQ(list.Count() > 2, k.small_disk || k.room >= 21) << "the tick's lines that fitted are kept";
}

INSTANTIATE_TEST_SUITE_P(
    Tick, FullDiskTickTest,
    ::testing::Values(DiskCase{"NoRoomLeft", false, 0, "ファイルが大きすぎます"},
                      DiskCase{"RoomForTwoLinesAndAHalf", false, 2 * 21 + 10, "ファイルが大きすぎます"},
                      DiskCase{"SmallDiskFillsUp", true, 0, "ディスクの空きがありません"}),
    [](const ::testing::TestParamInfo<DiskCase>& param_info) { return std::string(param_info.param.name); });

// The user's stop takes what the unit captured before it: the file's last line is the interval of
// the last capture before the stop, not of the last tick.
TEST_F(TickTest, LogStopTakesTheCapturesStillInTheUnit) {
  Begin({1000.0, 0.0, 0.0});
  Advance(1500 * kUs);
  panel_->CmdStart_Click(0);
  Advance(3 * kMs);
  Tick(0);
  panel_->Logmode3[0]->setChecked(true);
  Advance(2400 * kUs);  // pulses 5 and 6 come between the last tick and the stop
  (void)TakeCommands();
  panel_->CmdStart_Click(0);

  const std::vector<std::vector<uint8_t>> stop_then_rest = {{0x20, 0x01}, {0x50, 0x01, 250}};
  EXPECT_EQ(TakeCommands(), stop_then_rest);
  const std::vector<std::string> lines = ReadLog(0);
  ASSERT_EQ(lines.size(), 4u + 5u);
  EXPECT_EQ(lines.back(), "1.0000 ms");
  EXPECT_EQ(panel_->PrevCapture[0], Fixed4::FromInt(60000)) << "pulse 6, the last before the stop";
  EXPECT_EQ(panel_->ListModel[0]->Count(), 5);
  EXPECT_EQ(panel_->ListModel[0]->rowCount(), 5);
  EXPECT_EQ(Str(panel_->EtcMessage[0]->text()), "記録終了");
  EXPECT_EQ(FifoCount(0), 0);
  EXPECT_TRUE(dialogs_.messages.empty());
}

// A few seconds of a 10 Hz input at the 100 ns base, ticking every 100 ms.
TEST_F(TickTest, TenHertzRunLogsOneTenthOfASecondPerLine) {
  Begin({10.0, 0.0, 0.0});
  Advance(1234 * kMs);  // the first capture is pulse 13, 1.3 s after the epoch
  panel_->CmdStart_Click(0);
  for (int tick = 0; tick < 30; ++tick) {
    Advance(100 * kMs);
    Tick(0);
  }
  panel_->CmdStart_Click(0);
  ASSERT_EQ(Str(panel_->EtcMessage[0]->text()), "記録終了");

  const std::vector<std::string> lines = ReadLog(0);
  ASSERT_EQ(lines.size(), 4u + 30u);
  EXPECT_EQ(lines[4], "0時間0分1.3000000秒");
  for (std::size_t i = 5; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "0時間0分0.1000000秒") << "line " << i + 1;
  EXPECT_TRUE(dialogs_.messages.empty());
}

}  // namespace
}  // namespace pelcor::testing
