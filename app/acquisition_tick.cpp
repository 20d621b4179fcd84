// The acquisition tick: every 100 ms a running channel's captures are taken from the acquisition
// engine, which has read them from the unit meanwhile, and each becomes an interval text, shown
// (monitor mode) or listed and logged (log mode).
//
// The tick makes no USB call: it reads the engine's figures for the channel (what its latest visit
// read from the FIFO, full FIFOs and dropped captures, a read error), takes what the channel gathered, and
// keeps the per-line work to formatting into a stack buffer and copying those bytes into the list
// model's arena and the log file's buffer: no QString and no allocation per line.
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QString>
#include <QTimer>

#include <cmath>
#include <cstdint>
#include <string_view>

#include "acquisition.h"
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
constexpr double kUsageDivisor = static_cast<double>(PELCOR_FIFO_DEPTH) / 100.0;
constexpr int kTopLineAfterLimit = kMaxListLines - 1;

Fixed4 CaptureValue(const Capture& capture) {
  return Fixed4::FromInt(capture.timer);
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

  // The figures first, then the captures: every capture gathered before a read error is then in
  // hand, and is shown, listed and logged before the error's message.
  AcquisitionEngine& engine = Acquisition();
  const ChannelStatus status = engine.Status(UnitId, channel);
  const uint64_t losses = status.fifo_full_visits + status.queue_dropped;
  if (losses > LossesSeen[ch]) {
    LossesSeen[ch] = losses;
    SetLabelBackground(LblFifolen[ch], kFifoFullColour);
    EtcMessage[ch]->setText(QStringLiteral("FIFOオーバフロー"));
  }
  if (status.reads > 0) LblFifolen[ch]->setText(UsageText(status.fifo_count));  // once read at all
  const std::size_t count = TakeCaptures(c);

  // The timer goes off before the box: Qt delivers timer events while a modal box runs its own event
  // loop, and this channel's tick must not run again until the user restarts the channel.
  const auto fail_if_read_failed = [&] {
    if (status.error == 0) return;
    MeasTimer[ch]->stop();
    ShowErrorMessage(status.error);
  };
  if (count == 0) {
    fail_if_read_failed();
    return;
  }

  if (mode == kModeMonitor) {
    AddToStatistics(c, count);
    // Only the newest interval is shown: the one from the capture before it (or from the last
    // capture of an earlier tick, when only one came).
    if (count > 1) PrevCapture[ch] = CaptureValue(taken_[count - 2]);
    const Fixed4 capture = CaptureValue(taken_[count - 1]);
    char text[kMaxIntervalText];
    const std::size_t length = FormatInterval(capture, c, StyleOf(c), text);
    PrevCapture[ch] = capture;
    LblCount[ch]->setText(QString::fromUtf8(text, static_cast<qsizetype>(length)));
    fail_if_read_failed();
    return;
  }

  switch (LogCaptures(c, count)) {
    case LogOutcome::kDone:
      break;
    case LogOutcome::kListFull:
      StopLogging(c, false);  // the rest of what was taken is dropped; the close writes out the file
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
  fail_if_read_failed();
}

std::size_t DevForm::TakeCaptures(int c) {
  AcquisitionEngine& engine = Acquisition();
  constexpr std::size_t kChunk = 4096;
  std::size_t count = 0;
  for (;;) {
    if (taken_.size() < count + kChunk) taken_.resize(count + kChunk);
    const std::size_t n = engine.Take(UnitId, static_cast<int8_t>(c), taken_.data() + count, kChunk);
    count += n;
    if (n < kChunk) return count;
  }
}

DevForm::LogOutcome DevForm::LogCaptures(int c, std::size_t count) {
  const auto ch = static_cast<std::size_t>(c);
  IntervalListModel& list = *ListModel[ch];
  LogFiles& files = LogFiles::Instance();
  const int16_t file = LogFile[ch];
  const int listed_before = list.Count();
  char text[kMaxIntervalText];
  const IntervalStyle style = StyleOf(c);

  LogOutcome outcome = LogOutcome::kDone;
  for (std::size_t i = 0; i < count; ++i) {
    const Fixed4 capture = CaptureValue(taken_[i]);
    const std::size_t length = FormatInterval(capture, c, style, text);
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
  // The figures describe the run's file: the lines logged, not what the list limit or a refused
  // write left out.
  AddToStatistics(c, static_cast<std::size_t>(list.Count() - listed_before));
  return outcome;
}

void DevForm::AddToStatistics(int c, std::size_t count) {
  if (count == 0) return;
  CaptureStatistics& stats = Stats[static_cast<std::size_t>(c)];
  for (std::size_t i = 0; i < count; ++i) stats.Add(taken_[i]);
  RefreshStatistics(c);
}

void DevForm::ShowListLimitStop(int c) {
  const auto ch = static_cast<std::size_t>(c);
  EtcMessage[ch]->setText(QStringLiteral("取込数制限で停止"));
  ListCnt[ch]->ScrollToRow(kTopLineAfterLimit, QAbstractItemView::PositionAtTop);
}

DevForm::IntervalStyle DevForm::StyleOf(int c) const {
  const auto ch = static_cast<std::size_t>(c);
  int display_mode = kModeUsec;
  if (Logmode1[ch]->isChecked()) {
    display_mode = kModeHms;
  } else if (Logmode2[ch]->isChecked()) {
    display_mode = kModeSec;
  } else if (Logmode3[ch]->isChecked()) {
    display_mode = kModeMsec;
  }
  return {BaseTimer[ch]->currentIndex(), display_mode};
}

std::size_t DevForm::FormatInterval(Fixed4 capture, int c, IntervalStyle style, char* out) const {
  return pelcor::FormatInterval(capture, PrevCapture[static_cast<std::size_t>(c)], style.base_timer,
                                style.display_mode, decimal_mark_, out);
}

}  // namespace pelcor
