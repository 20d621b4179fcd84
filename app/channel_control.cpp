// Starting and stopping a channel in monitor or log mode, and the choice of the save file.
//
// The captions of MonStart(i) and CmdStart(i) are the channel's run state: every handler decides
// by them alone. A channel's timer is switched off before its stop command goes out and on only
// after a start command succeeded, so its own tick never runs while a command of it is pending or
// a message about it is open.
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "acquisition.h"
#include "dialogs.h"
#include "interval_list_model.h"
#include "log_file.h"
#include "pelcorio_binding.h"
#include "unit_panel.h"

namespace pelcor {

namespace {

const QString kMonitorIdle = QStringLiteral("モニタ開始");
const QString kMonitorRunning = QStringLiteral("モニタ停止");
const QString kLogIdle = QStringLiteral("ログ開始");
const QString kLogRunning = QStringLiteral("ログ停止");

// The highest run number a channel's 16-bit counter can take; numbers never wrap.
constexpr int16_t kLastLogSeq = kLastRunNumber;

ChannelSetup ReadSettings(const DevForm& form, int i) {
  const auto c = static_cast<std::size_t>(i);
  return {static_cast<int8_t>(form.Edge1[c]->isChecked() ? 0 : 1),
          static_cast<int8_t>(form.Divider[c]->currentIndex()),
          static_cast<int8_t>(form.BaseTimer[c]->currentIndex())};
}

// The start command, sent by the engine's thread for the unit; a new run's figures begin at zero.
int16_t StartCommand(DevForm& form, int i) {
  form.LossesSeen[static_cast<std::size_t>(i)] = 0;
  form.RestartStatistics(i);
  return Acquisition().Start(form.UnitId, static_cast<int8_t>(i), ReadSettings(form, i));
}

// The stop command; with StopMode::kDrain, what the unit's FIFO still holds is in the engine's queue
// when it returns successfully.
int16_t StopCommand(const DevForm& form, int i, StopMode mode) {
  return Acquisition().Stop(form.UnitId, static_cast<int8_t>(i), mode);
}

// After a start: the channel's status text tells, as its tooltip, which scheduling the engine's
// thread for the unit got. The status texts themselves stay as they are.
void ShowScheduling(DevForm& form, std::size_t c) {
  const ChannelStatus status = Acquisition().Status(form.UnitId, static_cast<int8_t>(c));
  form.EtcMessage[c]->setToolTip(SchedulingToolTip(status.scheduling));
}

void SetSettingsEnabled(DevForm& form, std::size_t c, bool enabled) {
  form.BaseTimer[c]->setEnabled(enabled);
  form.Divider[c]->setEnabled(enabled);
  form.Edge1[c]->setEnabled(enabled);
  form.Edge2[c]->setEnabled(enabled);
}

bool NoChannelLogs(const DevForm& form) {
  for (const QPushButton* button : form.CmdStart)
    if (button->text() != kLogIdle) return false;
  return true;
}

QString Shown(const QString& path) {
  return QDir::toNativeSeparators(path);
}

void StartLog(DevForm& form, int i) {
  const auto c = static_cast<std::size_t>(i);
  if (form.LogSeq[c] >= kLastLogSeq) {
    CurrentDialogs().Message(
        QStringLiteral("ログファイル番号が上限に達しました。保存ファイルを指定し直してください"));
    return;
  }
  if (form.MonStart[c]->text() == kMonitorRunning) form.MonStart_Click(i);  // goes on whatever its outcome
  form.ListModel[c]->Clear();

  const int16_t result = StartCommand(form, i);
  if (result != 0) {
    ShowErrorMessage(result);
    return;
  }
  form.PrevCapture[c] = Fixed4();
  form.MeasTimer[c]->start();

  // The run number and the file number count only once the file is there with its header. A name
  // that exists (an earlier run's file, of this program or another) is never opened: the run takes
  // the next free number.
  LogFiles& files = LogFiles::Instance();
  const int16_t number = files.FreeNumber();
  int16_t seq = static_cast<int16_t>(form.LogSeq[c] + 1);
  QString path = LogFileName(form.LogPath[c], seq);
  QString reason = QStringLiteral("開けるファイルの数が上限に達しました");
  const LogHeader header{QDateTime::currentDateTime(), form.BaseTimer[c]->currentText(),
                         form.Divider[c]->currentText(), form.Edge1[c]->isChecked()};
  if (number == 0 ||
      !files.OpenNextFree(number, form.LogPath[c], seq, kLastLogSeq, header, &seq, &path, &reason)) {
    // Undo the start, so that no channel captures into a file that does not exist.
    form.MeasTimer[c]->stop();
    const int16_t stop_result = StopCommand(form, i, StopMode::kDiscard);
    CurrentDialogs().Message(QStringLiteral("ログファイルを作成できません: ") + Shown(path) +
                             QStringLiteral(" (") + reason + QLatin1Char(')'));
    if (stop_result != 0) ShowErrorMessage(stop_result);
    return;
  }
  form.LogFile[c] = number;
  form.LogSeq[c] = seq;

  form.SaveFileName[c]->setText(LogDisplayName(form.LogTitle[c], seq));
  form.ChannelMode[c] = 1;
  form.CmdStart[c]->setText(kLogRunning);
  form.MonStart[c]->setEnabled(false);
  SetSettingsEnabled(form, c, false);
  form.FileNameBtn->setEnabled(false);
  SetLabelButtonFace(form.LblFifolen[c]);
  form.EtcMessage[c]->setText(QStringLiteral("記録中"));
  ShowScheduling(form, c);
}

}  // namespace

QString SchedulingToolTip(ThreadScheduling scheduling) {
  if (scheduling == ThreadScheduling::kRealTime)
    return QStringLiteral("読み取り: リアルタイム優先度 (real-time)");
  return QStringLiteral(
      "読み取り: 通常優先度 (normal)。負荷の高いPCでは取りこぼすことがあります。"
      "リアルタイムにする方法: docs/user-guide.md \"Real-time scheduling\"");
}

void DevForm::MonStart_Click(int i) {
  const auto c = static_cast<std::size_t>(i);
  if (MonStart[c]->text() == kMonitorIdle) {
    const int16_t result = StartCommand(*this, i);
    if (result != 0) {
      ShowErrorMessage(result);
      return;
    }
    PrevCapture[c] = Fixed4();
    MeasTimer[c]->start();
    ChannelMode[c] = 0;
    MonStart[c]->setText(kMonitorRunning);
    SetSettingsEnabled(*this, c, false);
    EtcMessage[c]->setText(QStringLiteral("モニタ測定中"));
    ShowScheduling(*this, c);
    return;
  }
  MeasTimer[c]->stop();
  const int16_t result = StopCommand(*this, i, StopMode::kDiscard);  // only the latest value was ever shown
  if (result != 0) {
    ShowErrorMessage(result);
    return;
  }
  MonStart[c]->setText(kMonitorIdle);
  SetSettingsEnabled(*this, c, true);
  EtcMessage[c]->setText(QStringLiteral("モニタ測定終了"));
}

void DevForm::CmdStart_Click(int i) {
  if (CmdStart[static_cast<std::size_t>(i)]->text() == kLogIdle)
    StartLog(*this, i);
  else
    StopLogging(i, true);
}

int16_t DevForm::TakeRest(int i, LogOutcome* outcome) {
  const int16_t drain_result = Acquisition().Status(UnitId, static_cast<int8_t>(i)).drain_error;
  const std::size_t count = TakeCaptures(i);
  if (count > 0) *outcome = LogCaptures(i, count);
  return drain_result;
}

void DevForm::StopLogging(int i, bool take_rest) {
  const auto c = static_cast<std::size_t>(i);
  MeasTimer[c]->stop();
  const int16_t result = StopCommand(*this, i, take_rest ? StopMode::kDrain : StopMode::kDiscard);
  if (result != 0) {
    ShowErrorMessage(result);
    return;
  }
  // What the unit captured before the stop belongs to the run: take it out once more, as a tick
  // would, before the file is closed.
  int16_t rest_result = 0;
  LogOutcome rest = LogOutcome::kDone;
  if (take_rest) rest_result = TakeRest(i, &rest);
  QString reason;
  const bool complete = LogFiles::Instance().Close(LogFile[c], &reason);

  CmdStart[c]->setText(kLogIdle);
  MonStart[c]->setEnabled(true);
  SetSettingsEnabled(*this, c, true);
  if (NoChannelLogs(*this)) {
    FileNameBtn->setEnabled(true);
    EtcMessage[c]->setText(QStringLiteral("記録終了"));
  }
  if (rest == LogOutcome::kListFull) ShowListLimitStop(i);
  // The channel is stopped either way; the user must learn that its file lacks lines.
  if (!complete)
    CurrentDialogs().Message(QStringLiteral("ログファイルに書き込めませんでした: ") +
                             Shown(LogFileName(LogPath[c], LogSeq[c])) + QStringLiteral(" (") + reason +
                             QLatin1Char(')'));
  else if (rest_result != 0)
    ShowErrorMessage(rest_result);
}

void DevForm::FileNameBtn_Click() {
  const std::optional<SaveFileChoice> choice = CurrentDialogs().AskSaveFile(this);
  if (!choice) return;  // cancelled: the earlier choice stays in force with its numbering
  static const std::array<QString, kChannelCount> kSuffix{QStringLiteral("_CH1"), QStringLiteral("_CH2"),
                                                          QStringLiteral("_CH3")};
  for (std::size_t c = 0; c < kChannelCount; ++c) {
    LogPath[c] = choice->full_path + kSuffix[c];
    LogTitle[c] = choice->file_name + kSuffix[c];
    LogSeq[c] = 0;
  }
  for (QPushButton* button : CmdStart) button->setEnabled(true);
}

void DevForm::StopAllForClose() {
  for (std::size_t c = 0; c < kChannelCount; ++c) {
    if (MonStart[c] == nullptr || CmdStart[c] == nullptr) continue;  // controls already discarded
    const bool monitoring = MonStart[c]->text() != kMonitorIdle;
    const bool logging = CmdStart[c]->text() != kLogIdle;
    if (!monitoring && !logging) continue;
    if (MeasTimer[c] != nullptr) MeasTimer[c]->stop();
    // The window is going away: a failed stop has nobody to tell, and the channel is left to the
    // next start, which sets it up anew. A stopped logging channel's last captures still reach its
    // file.
    const int16_t stopped =
        StopCommand(*this, static_cast<int>(c), logging ? StopMode::kDrain : StopMode::kDiscard);
    if (logging) {
      LogOutcome rest = LogOutcome::kDone;
      if (stopped == 0) (void)TakeRest(static_cast<int>(c), &rest);  // as above: nobody to tell
      (void)LogFiles::Instance().Close(LogFile[c]);                  // every buffered line goes out first
    }
    MonStart[c]->setText(kMonitorIdle);
    CmdStart[c]->setText(kLogIdle);
    MonStart[c]->setEnabled(true);
    SetSettingsEnabled(*this, c, true);
  }
  if (FileNameBtn != nullptr && CmdStart[0] != nullptr && NoChannelLogs(*this)) FileNameBtn->setEnabled(true);
}

}  // namespace pelcor
