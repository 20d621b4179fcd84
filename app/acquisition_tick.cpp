// The acquisition tick: every 100 ms a running channel's FIFO is counted and drained, and each
// capture becomes an interval text, shown (monitor mode) or listed and logged (log mode).
//
// The tick runs on the GUI thread and blocks it for every library call, so it makes as few as it
// can (one count, one read of everything counted) and keeps the per-line work to formatting into a
// stack buffer and copying those bytes into the list model's arena and the log file's buffer: no
// QString and no allocation per line.
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QString>
#include <QTimer>

#include <cmath>
#include <cstdint>
#include <string_view>

#include "interval_list_model.h"
#include "list_box.h"
#include "log_file.h"
#include "pelcor/interval_format.h"
#include "pelcorio_binding.h"
#include "unit_panel.h"

namespace pelcor {
namespace {

constexpr uint8_t kModeMonitor = 0;
constexpr uint8_t kModeLog = 1;
constexpr int16_t kFifoFullAbove = PELCOR_FIFO_DEPTH - 1;  // the library reports at most the depth
constexpr double kUsageDivisor = static_cast<double>(PELCOR_FIFO_DEPTH) / 100.0;
constexpr int kTopLineAfterLimit = kMaxListLines - 1;

Fixed4 ComposeCapture(int32_t high, int32_t low) {
  return Fixed4::FromInt(PelcorCapture(high, low));
}

// count / (depth / 100) to the nearest whole percent, an exact half to the even neighbour (the
// default rounding mode of nearbyint). For every count up to the depth the quotient is exactly
// count * 25 / 128.
QString UsageText(int16_t count) {
  const auto percent = static_cast<int16_t>(std::nearbyint(static_cast<double>(count) / kUsageDivisor));
  return QString::number(percent) + QLatin1Char('%');
}

}  // namespace

void DevForm::MeasTimer_Timer(int c) {
  const auto ch = static_cast<std::size_t>(c);
  const auto channel = static_cast<int8_t>(c);
  const uint8_t mode = ChannelMode[ch];
  if (mode != kModeMonitor && mode != kModeLog) return;

  // The timer goes off before the box: Qt delivers timer events while a modal box runs its own event
  // loop, and this channel's tick must not run again until the user restarts the channel.
  const auto fail = [&](int16_t code) {
    MeasTimer[ch]->stop();
    ShowErrorMessage(code);
  };

  int16_t count = 0;
  int16_t result = Pelcor_Fifo_Cnt(UnitId, channel, &count);
  if (result != 0) {
    fail(result);
    return;
  }
  if (count > kFifoFullAbove) {
    SetLabelBackground(LblFifolen[ch], kFifoFullColour);
    EtcMessage[ch]->setText(QStringLiteral("FIFOオーバフロー"));
  }
  LblFifolen[ch]->setText(UsageText(count));
  if (count == 0) return;

  // Both modes take every announced entry with one read (at most three command and reply pairs),
  // so a tick costs the same few USB round trips at any input rate.
  result = Pelcor_Fifo_Read(UnitId, channel, &count, CaptureHi.data(), CaptureLo.data());
  if (result != 0) {
    fail(result);
    return;
  }
  if (count == 0) return;  // the FIFO ran dry: nothing to show

  if (mode == kModeMonitor) {
    // Only the newest interval is shown: the one from the capture before it (or from the last
    // capture of an earlier tick, when only one came).
    const auto last = static_cast<std::size_t>(count - 1);
    if (last > 0) PrevCapture[ch] = ComposeCapture(CaptureHi[last - 1], CaptureLo[last - 1]);
    const Fixed4 capture = ComposeCapture(CaptureHi[last], CaptureLo[last]);
    char text[kMaxIntervalText];
    const std::size_t length = FormatInterval(capture, c, text);
    PrevCapture[ch] = capture;
    LblCount[ch]->setText(QString::fromUtf8(text, static_cast<qsizetype>(length)));
    return;
  }

  switch (LogCaptures(c, count)) {
    case LogOutcome::kDone:
      break;
    case LogOutcome::kListFull:
      StopLogging(c, false);  // the rest of this read is dropped; the close writes out the file
      ShowListLimitStop(c);
      return;
    case LogOutcome::kWriteFailed:
      // The run cannot go on: it ends through the log stop, whose close reports the failure with the
      // file's name. Every line the list shows is in the file.
      StopLogging(c, false);
      return;
  }
  IntervalListModel& list = *ListModel[ch];
  if (list.Count() > 0) ListCnt[ch]->ScrollToRow(list.Count() - 1, QAbstractItemView::PositionAtBottom);
}

DevForm::LogOutcome DevForm::LogCaptures(int c, int16_t count) {
  const auto ch = static_cast<std::size_t>(c);
  IntervalListModel& list = *ListModel[ch];
  LogFiles& files = LogFiles::Instance();
  const int16_t file = LogFile[ch];
  const int listed_before = list.Count();
  char text[kMaxIntervalText];

  LogOutcome outcome = LogOutcome::kDone;
  for (int16_t i = 0; i < count; ++i) {
    const auto slot = static_cast<std::size_t>(i);
    const Fixed4 capture = ComposeCapture(CaptureHi[slot], CaptureLo[slot]);
    const std::size_t length = FormatInterval(capture, c, text);
    const std::string_view line(text, length);
    if (!files.AppendLine(file, line, nullptr)) {
      outcome = LogOutcome::kWriteFailed;  // an earlier write of this file failed
      break;
    }
    PrevCapture[ch] = capture;
    list.Append(line);
    if (list.Count() >= kMaxListLines) {
      outcome = LogOutcome::kListFull;
      break;
    }
  }
  // The lines reach the system before the list shows them (a crash loses at most this tick), and a
  // line the disk refused is not shown at all.
  std::size_t written = 0;
  if (!files.Flush(file, nullptr, &written)) {
    list.DropUnpublishedFrom(listed_before + static_cast<int>(written));
    outcome = LogOutcome::kWriteFailed;
  }
  list.Publish();
  return outcome;
}

void DevForm::ShowListLimitStop(int c) {
  const auto ch = static_cast<std::size_t>(c);
  EtcMessage[ch]->setText(QStringLiteral("取込数制限で停止"));
  ListCnt[ch]->ScrollToRow(kTopLineAfterLimit, QAbstractItemView::PositionAtTop);
}

std::size_t DevForm::FormatInterval(Fixed4 capture, int c, char* out) const {
  const auto ch = static_cast<std::size_t>(c);
  int display_mode = kModeUsec;
  if (Logmode1[ch]->isChecked()) {
    display_mode = kModeHms;
  } else if (Logmode2[ch]->isChecked()) {
    display_mode = kModeSec;
  } else if (Logmode3[ch]->isChecked()) {
    display_mode = kModeMsec;
  }
  return pelcor::FormatInterval(capture, PrevCapture[ch], BaseTimer[ch]->currentIndex(), display_mode,
                                decimal_mark_, out);
}

}  // namespace pelcor
