// The run states of a channel through the real panel, the real PELCORIO and a virtual unit:
// every transition of the start and stop buttons, the save-file choice, the log files they make,
// and what happens when a file cannot be made, a run number runs out or the window closes.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acquisition.h"
#include "dialogs.h"
#include "interval_list_model.h"
#include "log_file.h"
#include "pelcorio_binding.h"
#include "recording_dialogs.h"
#include "test_support.h"
#include "unit_panel.h"
#include "unit_presence.h"
#include "wdapi1021_virtual.h"

namespace pelcor::testing {
namespace {

using wdapi::virt::Fault;
using wdapi::virt::FaultKind;

constexpr uint32_t kCommandPipe = 0x02;

const QString kUsbError = QStringLiteral("USB通信エラーです");
const QColor kFifoFull(255, 128, 128);

int OpenFileCount() {
  int count = 0;
  for (int n = 1; n <= 255; ++n) count += LogFiles::Instance().IsOpen(static_cast<int16_t>(n)) ? 1 : 0;
  return count;
}

// What one channel's controls show in a run state.
struct View {
  const char* mon_caption;
  bool mon_enabled;
  const char* cmd_caption;
  bool cmd_enabled;
  bool settings_enabled;
  bool timer_on;
  bool file_open;
  int mode;  // expected ChannelMode, or -1: as left before
};
constexpr View kIdleView{"モニタ開始", true, "ログ開始", true, true, false, false, -1};
constexpr View kMonitoringView{"モニタ停止", true, "ログ開始", true, false, true, false, 0};
constexpr View kMonitoringStalledView{"モニタ停止", true, "ログ開始", true, false, false, false, 0};
constexpr View kLoggingView{"モニタ開始", false, "ログ停止", true, false, true, true, 1};
constexpr View kLoggingStalledView{"モニタ開始", false, "ログ停止", true, false, false, true, 1};
// A log run started while the monitor stop failed: the monitor caption stays.
constexpr View kLoggingOverMonitorView{"モニタ停止", false, "ログ停止", true, false, true, true, 1};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDialogs(&dialogs_);
    ASSERT_TRUE(folder_.isValid());
    wdapi::virt::UnitConfig config;
    config.unit_id = 0;
    config.input_hz = {0.0, 0.0, 0.0};  // no captures: these tests are about commands and files
    unit_ = wdapi::virt::PlugUnit(config);
    plugged_ = true;
    ASSERT_TRUE(WaitForPresence(0, true)) << "unit 0 was not filed";
    panel_ = std::make_unique<DevForm>();
    panel_->SetId(0);
    Choose(QStringLiteral("run"));
  }

  void TearDown() override {
    if (panel_) {
      panel_->Unload();
      panel_.reset();
    }
    EXPECT_EQ(OpenFileCount(), 0) << "a log file outlived its panel";
    for (int n = 1; n <= 255; ++n) LogFiles::Instance().Close(static_cast<int16_t>(n));
    InstallDialogs(nullptr);
    if (plugged_) {
      EXPECT_TRUE(wdapi::virt::UnplugUnit(unit_));
      EXPECT_TRUE(WaitForPresence(0, false));
    }
  }

  void Choose(const QString& name) {
    dialogs_.save_choice = SaveFileChoice{folder_.filePath(name), name};
    panel_->FileNameBtn_Click();
  }
  void Fail(uint32_t pipe, FaultKind kind = FaultKind::kFail, int value = 0) {
    ASSERT_TRUE(wdapi::virt::InjectFault(unit_, pipe, Fault{kind, value}));
  }
  bool UnitRunning(int c) const {
    const auto state = wdapi::virt::InspectChannel(unit_, c);
    return state && state->running;
  }
  QString CurrentLogPath(int c) const {
    const auto i = static_cast<std::size_t>(c);
    return LogFileName(panel_->LogPath[i], panel_->LogSeq[i]);
  }
  QString Status(int c) const { return panel_->EtcMessage[static_cast<std::size_t>(c)]->text(); }

  void ExpectView(int c, const View& v, const std::string& context) const {
    const auto i = static_cast<std::size_t>(c);
    const DevForm& p = *panel_;
    EXPECT_EQ(p.MonStart[i]->text(), QString::fromUtf8(v.mon_caption)) << context;
    EXPECT_EQ(p.MonStart[i]->isEnabled(), v.mon_enabled) << context;
    EXPECT_EQ(p.CmdStart[i]->text(), QString::fromUtf8(v.cmd_caption)) << context;
    EXPECT_EQ(p.CmdStart[i]->isEnabled(), v.cmd_enabled) << context;
    for (QWidget* w : std::initializer_list<QWidget*>{p.BaseTimer[i], p.Divider[i], p.Edge1[i], p.Edge2[i]})
      EXPECT_EQ(w->isEnabled(), v.settings_enabled) << context << " " << w->metaObject()->className();
    EXPECT_EQ(p.MeasTimer[i]->isActive(), v.timer_on) << context;
    EXPECT_EQ(LogFiles::Instance().IsOpen(p.LogFile[i]), v.file_open) << context;
    if (v.mode >= 0) {
      EXPECT_EQ(p.ChannelMode[i], v.mode) << context;
    }
  }

  std::vector<QString> TakeMessages() { return std::exchange(dialogs_.messages, {}); }

  RecordingDialogs dialogs_;
  QTemporaryDir folder_;
  wdapi::virt::UnitKey unit_ = 0;
  bool plugged_ = false;
  std::unique_ptr<DevForm> panel_;
};

// ---- the run-state table ----

enum class From { kIdle, kMonitoring, kMonitoringStalled, kLogging, kLoggingStalled };
enum class Click { kMonitor, kLog };

struct Transition {
  const char* name;
  From from;
  Click click;
  std::vector<std::pair<uint32_t, Fault>> faults;
  View to;
  std::vector<QString> messages;
  const char* status;  // EtcMessage afterwards
  bool list_emptied;
  bool started;  // a start command succeeded: PrevCapture 0, and for a log run a new file
  std::optional<bool> unit_running;
};

const Fault kFailed{FaultKind::kFail, 0};
const Fault kPassed{FaultKind::kPass, 0};

const std::vector<Transition> kTransitions{
    {"idle, monitor start",
     From::kIdle,
     Click::kMonitor,
     {},
     kMonitoringView,
     {},
     "モニタ測定中",
     false,
     true,
     true},
    {"idle, monitor start fails",
     From::kIdle,
     Click::kMonitor,
     {{kCommandPipe, kFailed}},
     kIdleView,
     {kUsbError},
     "",
     false,
     false,
     false},
    {"monitoring, stop",
     From::kMonitoring,
     Click::kMonitor,
     {},
     kIdleView,
     {},
     "モニタ測定終了",
     false,
     false,
     false},
    {"monitoring, stop fails",
     From::kMonitoring,
     Click::kMonitor,
     {{kCommandPipe, kFailed}},
     kMonitoringStalledView,
     {kUsbError},
     "モニタ測定中",
     false,
     false,
     true},
    {"stalled monitoring, stop",
     From::kMonitoringStalled,
     Click::kMonitor,
     {},
     kIdleView,
     {},
     "モニタ測定終了",
     false,
     false,
     false},
    {"stalled monitoring, stop fails again",
     From::kMonitoringStalled,
     Click::kMonitor,
     {{kCommandPipe, kFailed}},
     kMonitoringStalledView,
     {kUsbError},
     "モニタ測定中",
     false,
     false,
     true},
    {"idle, log start", From::kIdle, Click::kLog, {}, kLoggingView, {}, "記録中", true, true, true},
    {"idle, log start fails",
     From::kIdle,
     Click::kLog,
     {{kCommandPipe, kFailed}},
     kIdleView,
     {kUsbError},
     "",
     true,
     false,
     false},
    {"monitoring, log start",
     From::kMonitoring,
     Click::kLog,
     {},
     kLoggingView,
     {},
     "記録中",
     true,
     true,
     true},
    {"monitoring, monitor stop ok, log start fails",
     From::kMonitoring,
     Click::kLog,
     {{kCommandPipe, kPassed}, {kCommandPipe, kFailed}},
     kIdleView,
     {kUsbError},
     "モニタ測定終了",
     true,
     false,
     false},
    {"monitoring, monitor stop fails, log start ok",
     From::kMonitoring,
     Click::kLog,
     {{kCommandPipe, kFailed}},
     kLoggingOverMonitorView,
     {kUsbError},
     "記録中",
     true,
     true,
     true},
    {"monitoring, both fail",
     From::kMonitoring,
     Click::kLog,
     {{kCommandPipe, kFailed}, {kCommandPipe, kFailed}},
     kMonitoringStalledView,
     {kUsbError, kUsbError},
     "モニタ測定中",
     true,
     false,
     true},
    {"stalled monitoring, log start",
     From::kMonitoringStalled,
     Click::kLog,
     {},
     kLoggingView,
     {},
     "記録中",
     true,
     true,
     true},
    {"logging, stop", From::kLogging, Click::kLog, {}, kIdleView, {}, "記録終了", false, false, false},
    {"logging, stop fails",
     From::kLogging,
     Click::kLog,
     {{kCommandPipe, kFailed}},
     kLoggingStalledView,
     {kUsbError},
     "記録中",
     false,
     false,
     true},
    {"stalled logging, stop",
     From::kLoggingStalled,
     Click::kLog,
     {},
     kIdleView,
     {},
     "記録終了",
     false,
     false,
     false},
    {"stalled logging, stop fails again",
     From::kLoggingStalled,
     Click::kLog,
     {{kCommandPipe, kFailed}},
     kLoggingStalledView,
     {kUsbError},
     "記録中",
     false,
     false,
     true},
};

TEST_F(ChannelTest, EveryTransitionOfTheRunStateTable) {
  for (const Transition& t : kTransitions) {
    SCOPED_TRACE(t.name);
    // A fresh panel and choice for each row; the unit's channel starts stopped.
    panel_->Unload();
    ASSERT_EQ(OpenFileCount(), 0);
    panel_ = std::make_unique<DevForm>();
    panel_->SetId(0);
    Choose(QStringLiteral("run"));
    constexpr int c = 1;
    constexpr std::size_t i = 1;
    ASSERT_FALSE(UnitRunning(c));

    switch (t.from) {
      case From::kIdle:
        break;
      case From::kMonitoring:
      case From::kMonitoringStalled:
        panel_->MonStart_Click(c);
        if (t.from == From::kMonitoringStalled) {
          Fail(kCommandPipe);
          panel_->MonStart_Click(c);
          ExpectView(c, kMonitoringStalledView, "set-up");
        }
        break;
      case From::kLogging:
      case From::kLoggingStalled:
        panel_->CmdStart_Click(c);
        if (t.from == From::kLoggingStalled) {
          Fail(kCommandPipe);
          panel_->CmdStart_Click(c);
          ExpectView(c, kLoggingStalledView, "set-up");
        }
        break;
    }
    TakeMessages();
    panel_->ListModel[i]->Append("earlier line");
    SetLabelBackground(panel_->LblFifolen[i], DevForm::kFifoFullColour);
    panel_->PrevCapture[i] = Fixed4::FromInt(1234);
    const int16_t seq_before = panel_->LogSeq[i];
    // Earlier rows left files of this name: a new run takes the first number after them.
    int16_t first_free = static_cast<int16_t>(seq_before + 1);
    while (QFile::exists(LogFileName(panel_->LogPath[i], first_free))) ++first_free;
    const QString file_label_before = panel_->SaveFileName[i]->text();
    for (const auto& [pipe, fault] : t.faults) ASSERT_TRUE(wdapi::virt::InjectFault(unit_, pipe, fault));

    if (t.click == Click::kMonitor)
      panel_->MonStart_Click(c);
    else
      panel_->CmdStart_Click(c);

    ExpectView(c, t.to, "after the click");
    EXPECT_EQ(TakeMessages(), t.messages);
    EXPECT_EQ(Status(c), QString::fromUtf8(t.status));
    EXPECT_EQ(panel_->ListModel[i]->Count(), t.list_emptied ? 0 : 1);
    EXPECT_EQ(panel_->PrevCapture[i], t.started ? Fixed4() : Fixed4::FromInt(1234));
    if (t.unit_running) {
      EXPECT_EQ(UnitRunning(c), *t.unit_running);
    }
    EXPECT_EQ(panel_->FileNameBtn->isEnabled(), !t.to.file_open);
    // Only the other channels' buttons are untouched.
    ExpectView(0, kIdleView, "channel 0");
    ExpectView(2, kIdleView, "channel 2");

    const bool new_log_run = t.started && t.click == Click::kLog;
    EXPECT_EQ(panel_->LogSeq[i], new_log_run ? first_free : seq_before);
    const QColor fifo_colour = panel_->LblFifolen[i]->palette().color(QPalette::Window);
    if (new_log_run) {
      EXPECT_EQ(fifo_colour, panel_->LblFifolen[i]->palette().color(QPalette::Button));
      EXPECT_EQ(panel_->SaveFileName[i]->text(),
                QStringLiteral("run_CH2_%1.dat").arg(panel_->LogSeq[i], 3, 10, QLatin1Char('0')));
      EXPECT_TRUE(QFile::exists(CurrentLogPath(c)));
    } else {
      EXPECT_EQ(fifo_colour, kFifoFull);
      EXPECT_EQ(panel_->SaveFileName[i]->text(), file_label_before);
    }
    // Leave the unit's channel stopped for the next row.
    if (UnitRunning(c)) {
      ASSERT_EQ(Pelcor_Counter_Stop(0, static_cast<int8_t>(c)), 0);
    }
  }
}

// A start tells, as the tooltip of the channel's status text, the scheduling the engine's thread got
// (whatever this machine grants); the status text itself stays the program's own.
TEST_F(ChannelTest, AStartTellsTheEnginesSchedulingBesideTheStatusText) {
  EXPECT_NE(SchedulingToolTip(ThreadScheduling::kNormal).indexOf(QStringLiteral("Real-time scheduling")), -1);
  EXPECT_EQ(SchedulingToolTip(ThreadScheduling::kRealTime).indexOf(QStringLiteral("Real-time scheduling")),
            -1);
  Choose(QStringLiteral("run"));
  struct Case {
    int channel;
    bool log;
    const char* status;
  } const cases[] = {{0, false, "モニタ測定中"}, {2, true, "記録中"}};
  for (const Case& c : cases) {
    const auto i = static_cast<std::size_t>(c.channel);
    EXPECT_TRUE(panel_->EtcMessage[i]->toolTip().isEmpty()) << c.status;
    if (c.log)
      panel_->CmdStart_Click(c.channel);
    else
      panel_->MonStart_Click(c.channel);
    EXPECT_EQ(Status(c.channel), QString::fromUtf8(c.status));
    const ThreadScheduling got = Acquisition().Status(0, static_cast<int8_t>(c.channel)).scheduling;
    EXPECT_EQ(panel_->EtcMessage[i]->toolTip(), SchedulingToolTip(got)) << c.status;
  }
  panel_->MonStart_Click(0);
  panel_->CmdStart_Click(2);
}

// When the monitor stop inside a log start fails, the disabled monitor button keeps "モニタ停止"; after
// the log run its next click takes the monitor-stop path and sends a stop command.
TEST_F(ChannelTest, MonitorCaptionOutlivesALogRunStartedOverAFailedMonitorStop) {
  panel_->MonStart_Click(0);
  Fail(kCommandPipe);
  panel_->CmdStart_Click(0);
  ExpectView(0, kLoggingOverMonitorView, "logging");
  panel_->CmdStart_Click(0);
  ExpectView(0, {"モニタ停止", true, "ログ開始", true, true, false, false, 1}, "after the log stop");
  EXPECT_EQ(Status(0), QStringLiteral("記録終了"));
  ASSERT_TRUE(wdapi::virt::SetWireRecording(unit_, true));
  panel_->MonStart_Click(0);
  const auto records = wdapi::virt::TakeWireRecords(unit_);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].bytes, (std::vector<uint8_t>{0x20, 0x01}));
  ExpectView(0, kIdleView, "after the monitor stop");
  EXPECT_EQ(Status(0), QStringLiteral("モニタ測定終了"));
  EXPECT_EQ(TakeMessages(), std::vector<QString>{kUsbError});
}

// ---- the save-file choice and the log buttons of several channels ----

TEST_F(ChannelTest, SaveFileButtonWaitsForTheLastLoggingChannel) {
  panel_->CmdStart_Click(0);
  panel_->CmdStart_Click(1);
  EXPECT_FALSE(panel_->FileNameBtn->isEnabled());
  panel_->CmdStart_Click(0);
  ExpectView(0, kIdleView, "first stopped");
  EXPECT_FALSE(panel_->FileNameBtn->isEnabled());
  EXPECT_EQ(Status(0), QStringLiteral("記録中"));
  panel_->CmdStart_Click(1);
  ExpectView(1, kIdleView, "second stopped");
  EXPECT_TRUE(panel_->FileNameBtn->isEnabled());
  EXPECT_EQ(Status(1), QStringLiteral("記録終了"));
  EXPECT_EQ(Status(0), QStringLiteral("記録中"));
  EXPECT_TRUE(TakeMessages().empty());
}

TEST_F(ChannelTest, SaveFileChoiceNamesAndNumbersTheLogFiles) {
  panel_->CmdStart_Click(0);
  panel_->CmdStart_Click(0);
  panel_->CmdStart_Click(0);
  EXPECT_EQ(panel_->SaveFileName[0]->text(), QStringLiteral("run_CH1_002.dat"));
  panel_->CmdStart_Click(0);
  panel_->CmdStart_Click(1);
  EXPECT_EQ(panel_->SaveFileName[1]->text(), QStringLiteral("run_CH2_001.dat"));
  panel_->CmdStart_Click(1);
  for (const char* name : {"run_CH1_001.dat", "run_CH1_002.dat", "run_CH2_001.dat"})
    EXPECT_TRUE(QFile::exists(folder_.filePath(QString::fromLatin1(name)))) << name;

  // Cancelling keeps the earlier choice and its numbering.
  dialogs_.save_choice.reset();
  panel_->FileNameBtn_Click();
  EXPECT_EQ(panel_->LogPath[0], folder_.filePath(QStringLiteral("run_CH1")));
  EXPECT_EQ(panel_->LogTitle[2], QStringLiteral("run_CH3"));
  EXPECT_EQ(panel_->LogSeq[0], 2);
  EXPECT_EQ(panel_->LogSeq[1], 1);

  // A new choice, with an extension, numbers every channel from 001 again; the extension stays in
  // front of the channel suffix.
  Choose(QStringLiteral("run.txt"));
  EXPECT_EQ(panel_->LogPath[2], folder_.filePath(QStringLiteral("run.txt_CH3")));
  EXPECT_EQ(panel_->LogTitle[0], QStringLiteral("run.txt_CH1"));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(panel_->LogSeq[i], 0);
  panel_->CmdStart_Click(2);
  EXPECT_EQ(panel_->SaveFileName[2]->text(), QStringLiteral("run.txt_CH3_001.dat"));
  EXPECT_TRUE(QFile::exists(folder_.filePath(QStringLiteral("run.txt_CH3_001.dat"))));
  panel_->CmdStart_Click(2);

  // The 1000th run of a channel has four digits.
  panel_->LogSeq[0] = 999;
  panel_->CmdStart_Click(0);
  EXPECT_EQ(panel_->SaveFileName[0]->text(), QStringLiteral("run.txt_CH1_1000.dat"));
  EXPECT_TRUE(QFile::exists(folder_.filePath(QStringLiteral("run.txt_CH1_1000.dat"))));
  panel_->CmdStart_Click(0);
  EXPECT_TRUE(TakeMessages().empty());
}

// Choosing yesterday's name again, or a name another program logs under, destroys nothing: each
// new run takes the next number that no file has.
TEST_F(ChannelTest, ANewRunNeverDestroysAnEarlierOne) {
  panel_->CmdStart_Click(0);
  panel_->CmdStart_Click(0);
  panel_->CmdStart_Click(0);
  panel_->CmdStart_Click(0);
  std::map<QString, std::string> earlier;
  for (const char* name : {"run_CH1_001.dat", "run_CH1_002.dat"}) {
    const QString path = folder_.filePath(QString::fromLatin1(name));
    earlier[path] = ReadBytes(path);
    ASSERT_FALSE(earlier[path].empty()) << name;
  }
  // Another program takes number 004 meanwhile.
  const QString foreign = folder_.filePath(QStringLiteral("run_CH1_004.dat"));
  ASSERT_EQ(
      QProcess::execute(QStringLiteral("sh"),
                        {QStringLiteral("-c"), QStringLiteral("printf 'other\\r\\n' > \"$0\""), foreign}),
      0);
  earlier[foreign] = "other\r\n";

  Choose(QStringLiteral("run"));  // the same name again: numbering starts over at 001
  const std::vector<const char*> expected{"run_CH1_003.dat", "run_CH1_005.dat", "run_CH1_006.dat"};
  for (const char* name : expected) {
    panel_->CmdStart_Click(0);
    EXPECT_EQ(panel_->SaveFileName[0]->text(), QString::fromLatin1(name));
    panel_->CmdStart_Click(0);
  }
  EXPECT_EQ(panel_->LogSeq[0], 6);
  for (const auto& [path, bytes] : earlier) EXPECT_EQ(Hex(ReadBytes(path)), Hex(bytes)) << path.toStdString();
  EXPECT_TRUE(TakeMessages().empty());
}

TEST_F(ChannelTest, BindingDisablesTheLogButtonsUntilTheNextChoice) {
  panel_->MonStart_Click(0);
  panel_->SetId(0);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(panel_->CmdStart[i]->isEnabled()) << i;
  dialogs_.save_choice.reset();
  panel_->FileNameBtn_Click();  // cancelled: still no choice in force for this binding
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(panel_->CmdStart[i]->isEnabled()) << i;
  Choose(QStringLiteral("other"));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(panel_->CmdStart[i]->isEnabled()) << i;
  // The monitoring channel went on through both choices.
  ExpectView(0, kMonitoringView, "monitoring through the choice");
  EXPECT_TRUE(UnitRunning(0));
  panel_->MonStart_Click(0);
}

// A run stopped before its first capture leaves the four header lines alone, written with the
// settings the unit's channel was started with.
TEST_F(ChannelTest, RunWithoutCapturesLeavesTheFourHeaderLines) {
  panel_->BaseTimer[2]->setCurrentIndex(4);
  panel_->Divider[2]->setCurrentIndex(5);
  panel_->Edge2[2]->setChecked(true);
  panel_->CmdStart_Click(2);
  const auto state = wdapi::virt::InspectChannel(unit_, 2);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->running);
  EXPECT_EQ(state->edge, 1);
  EXPECT_EQ(state->divider, 5);
  EXPECT_EQ(state->base_timer, 4);
  const QString path = CurrentLogPath(2);
  EXPECT_EQ(path, folder_.filePath(QStringLiteral("run_CH3_001.dat")));
  panel_->CmdStart_Click(2);

  const std::string bytes = ReadBytes(path);
  const std::size_t first_end = bytes.find("\r\n");
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^[A-Z][a-z]{2}-\\d\\d \\d{4} (0\\d|1[0-2]):\\d\\d:\\d\\d [AP]M$"))
          .match(QString::fromLatin1(bytes.substr(0, first_end)))
          .hasMatch())
      << bytes.substr(0, first_end);
  const std::string rest =
      "\x8a\xee\x8f\x80\x83\x5e\x83\x43\x83\x7d\x81\x5b = 1ms\r\n"                // 基準タイマー = 1ms
      "\x95\xaa\x8e\xfc\x8a\xed = 1/100000\r\n"                                   // 分周器 = 1/100000
      "\x93\xfc\x97\xcd\x83\x47\x83\x62\x83\x57 = \x97\xa7\x89\xba\x82\xe8\r\n";  // 立下り
  EXPECT_EQ(Hex(bytes.substr(first_end + 2)), Hex(rest));
}

// A stop that fails keeps the file open; the stop that then succeeds closes it with every line
// written before the first click.
TEST_F(ChannelTest, FailedStopKeepsTheFileUntilAStopSucceeds) {
  panel_->CmdStart_Click(0);
  const QString path = CurrentLogPath(0);
  const int16_t number = panel_->LogFile[0];
  ASSERT_TRUE(LogFiles::Instance().AppendLine(number, "1.0000 ms", nullptr));
  ASSERT_TRUE(LogFiles::Instance().AppendLine(number, "2.0000 ms", nullptr));
  Fail(kCommandPipe);
  panel_->CmdStart_Click(0);
  ExpectView(0, kLoggingStalledView, "stalled");
  EXPECT_TRUE(LogFiles::Instance().IsOpen(number));
  panel_->CmdStart_Click(0);
  ExpectView(0, kIdleView, "stopped");
  const std::string bytes = ReadBytes(path);
  EXPECT_EQ(bytes.substr(bytes.size() - 22), "1.0000 ms\r\n2.0000 ms\r\n");
  EXPECT_EQ(TakeMessages(), std::vector<QString>{kUsbError});
}

// ---- faults of the plain build, each with its sound behaviour ----

// A logging channel stays within reach after the panel is bound again.
TEST_F(ChannelTest, BindingAgainKeepsTheStopOfALoggingChannel) {
  panel_->CmdStart_Click(1);
  panel_->SetId(0);
  ExpectView(1, kLoggingView, "bound again");
  EXPECT_FALSE(panel_->CmdStart[0]->isEnabled());
  EXPECT_FALSE(panel_->CmdStart[2]->isEnabled());
  EXPECT_FALSE(panel_->FileNameBtn->isEnabled());
  panel_->CmdStart_Click(1);
  EXPECT_EQ(panel_->CmdStart[1]->text(), QStringLiteral("ログ開始"));
  EXPECT_FALSE(UnitRunning(1));
  EXPECT_EQ(OpenFileCount(), 0);
  EXPECT_TRUE(panel_->FileNameBtn->isEnabled());
}

// Closing the panel stops what runs and closes what is open, with every line, and shows nothing,
// also when the unit does not answer.
TEST_F(ChannelTest, ClosingThePanelStopsChannelsAndClosesFiles) {
  for (const bool stops_fail : {false, true}) {
    SCOPED_TRACE(stops_fail ? "stop commands fail" : "stop commands succeed");
    panel_->Unload();
    panel_ = std::make_unique<DevForm>();
    panel_->SetId(0);
    Choose(QStringLiteral("run"));
    panel_->ShowPanel();

    panel_->MonStart_Click(0);
    panel_->CmdStart_Click(1);
    Fail(kCommandPipe);
    panel_->CmdStart_Click(1);  // stalled log run, file open
    panel_->CmdStart_Click(2);
    const std::array<QString, 3> paths{QString(), CurrentLogPath(1), CurrentLogPath(2)};
    ASSERT_TRUE(LogFiles::Instance().AppendLine(panel_->LogFile[2], "7.5000 ms", nullptr));
    ASSERT_TRUE(LogFiles::Instance().AppendLine(panel_->LogFile[2], "8.5000 ms", nullptr));
    TakeMessages();
    if (stops_fail)
      for (int k = 0; k < 3; ++k) Fail(kCommandPipe);

    ASSERT_TRUE(panel_->close());

    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_EQ(OpenFileCount(), 0);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(UnitRunning(c), stops_fail) << c;
    const std::string bytes = ReadBytes(paths[2]);
    EXPECT_EQ(bytes.substr(bytes.size() - 22), "7.5000 ms\r\n8.5000 ms\r\n");
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 6);
    const std::string stalled = ReadBytes(paths[1]);
    EXPECT_EQ(std::count(stalled.begin(), stalled.end(), '\n'), 4);

    // Opened again, the panel shows every channel stopped.
    EXPECT_FALSE(panel_->IsPanelVisible());
    panel_->SetId(0);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(panel_->MonStart[static_cast<std::size_t>(c)]->text(), QStringLiteral("モニタ開始")) << c;
      EXPECT_EQ(panel_->CmdStart[static_cast<std::size_t>(c)]->text(), QStringLiteral("ログ開始")) << c;
      EXPECT_FALSE(panel_->MeasTimer[static_cast<std::size_t>(c)]->isActive()) << c;
    }
    for (int c = 0; c < 3; ++c)
      if (UnitRunning(c)) {
        ASSERT_EQ(Pelcor_Counter_Stop(0, static_cast<int8_t>(c)), 0);
      }
  }
}

// A log file that cannot be made undoes the start: the unit's channel is stopped again, the
// channel is Idle as before the click and no number is used up.
TEST_F(ChannelTest, LogFileThatCannotBeMadeUndoesTheStart) {
  struct Case {
    const char* name;
    QString folder;  // where the save file is chosen
    QString reason;
  };
  const std::vector<Case> cases{
      {"missing folder", folder_.filePath(QStringLiteral("missing")), QStringLiteral("フォルダがありません")},
      {"unwritable folder", UnwritableFolder(folder_.path()), QStringLiteral("書き込みの権限がありません")},
  };
  for (const Case& k : cases) {
    for (const bool monitoring : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (monitoring ? ", from monitoring" : ", from idle"));
      dialogs_.save_choice = SaveFileChoice{k.folder + QStringLiteral("/run"), QStringLiteral("run")};
      panel_->FileNameBtn_Click();
      const QString path = k.folder + QStringLiteral("/run_CH1_001.dat");
      if (monitoring) panel_->MonStart_Click(0);
      const QString status_before = monitoring ? QStringLiteral("モニタ測定終了") : Status(0);
      const int16_t file_before = panel_->LogFile[0];

      panel_->CmdStart_Click(0);

      EXPECT_EQ(TakeMessages(), std::vector<QString>{QStringLiteral("ログファイルを作成できません: ") + path +
                                                     QStringLiteral(" (") + k.reason + QStringLiteral(")")});
      ExpectView(0, kIdleView, "after the click");
      EXPECT_FALSE(UnitRunning(0));
      EXPECT_EQ(panel_->LogSeq[0], 0);
      EXPECT_EQ(panel_->LogFile[0], file_before);
      EXPECT_EQ(OpenFileCount(), 0);
      EXPECT_EQ(Status(0), status_before);
      EXPECT_TRUE(panel_->SaveFileName[0]->text().isEmpty());
      EXPECT_TRUE(panel_->FileNameBtn->isEnabled());
    }
  }
  // Once the folder exists the same channel logs into file 001.
  ASSERT_TRUE(QDir().mkpath(folder_.filePath(QStringLiteral("missing"))));
  dialogs_.save_choice =
      SaveFileChoice{folder_.filePath(QStringLiteral("missing/run")), QStringLiteral("run")};
  panel_->FileNameBtn_Click();
  panel_->CmdStart_Click(0);
  ExpectView(0, kLoggingView, "logging");
  EXPECT_EQ(panel_->SaveFileName[0]->text(), QStringLiteral("run_CH1_001.dat"));
  panel_->CmdStart_Click(0);
  EXPECT_TRUE(TakeMessages().empty());
}

// Run numbers never wrap: past 32767 a log start is refused before anything is sent.
TEST_F(ChannelTest, LogStartPastTheLastRunNumberIsRefused) {
  for (const bool monitoring : {false, true}) {
    SCOPED_TRACE(monitoring ? "monitoring" : "idle");
    if (monitoring) panel_->MonStart_Click(0);
    const QString status_before = Status(0);
    panel_->ListModel[0]->Append("kept");
    panel_->LogSeq[0] = 32767;
    ASSERT_TRUE(wdapi::virt::SetWireRecording(unit_, true));

    panel_->CmdStart_Click(0);

    EXPECT_TRUE(wdapi::virt::TakeWireRecords(unit_).empty()) << "something was sent";
    EXPECT_EQ(TakeMessages(), std::vector<QString>{QStringLiteral(
                                  "ログファイル番号が上限に達しました。保存ファイルを指定し直してください")});
    ExpectView(0, monitoring ? kMonitoringView : kIdleView, "refused");
    EXPECT_EQ(panel_->LogSeq[0], 32767);
    EXPECT_EQ(panel_->ListModel[0]->Count(), 1);
    EXPECT_EQ(Status(0), status_before);
    EXPECT_EQ(OpenFileCount(), 0);
    ASSERT_TRUE(wdapi::virt::SetWireRecording(unit_, false));
    if (monitoring) panel_->MonStart_Click(0);
    panel_->ListModel[0]->Clear();
  }
  // The last number itself is still given.
  panel_->LogSeq[0] = 32766;
  panel_->CmdStart_Click(0);
  EXPECT_EQ(panel_->SaveFileName[0]->text(), QStringLiteral("run_CH1_32767.dat"));
  panel_->CmdStart_Click(0);
  EXPECT_TRUE(TakeMessages().empty());
}

// Lines that could not be written are reported when the run stops; the channel stops anyway.
TEST_F(ChannelTest, LogStopReportsAFileThatLacksLines) {
  panel_->CmdStart_Click(0);
  const QString path = CurrentLogPath(0);
  const int16_t number = panel_->LogFile[0];
  {
    FileSizeLimit limit(static_cast<rlim_t>(ReadBytes(path).size()));
    ASSERT_TRUE(limit.active());
    ASSERT_TRUE(LogFiles::Instance().AppendLine(number, "1.0000 ms", nullptr));
    panel_->CmdStart_Click(0);
  }
  EXPECT_EQ(TakeMessages(), std::vector<QString>{QStringLiteral("ログファイルに書き込めませんでした: ") +
                                                 path + QStringLiteral(" (ファイルが大きすぎます)")});
  ExpectView(0, kIdleView, "stopped");
  EXPECT_EQ(Status(0), QStringLiteral("記録終了"));
  EXPECT_FALSE(UnitRunning(0));
  EXPECT_TRUE(panel_->FileNameBtn->isEnabled());
}

}  // namespace
}  // namespace pelcor::testing
