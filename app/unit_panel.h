// DevForm: the window in which the user works with one counter unit: three channel sections
// ("Ch1" to "Ch3") and the save-file button, the panel's per-channel state, SetId and the
// supervision timer. The click handlers live in channel_control.cpp, the acquisition tick in
// acquisition_tick.cpp; all of them are members of this class and run on the GUI thread.
//
// The panel object lives for the whole run. Its controls do not: when the user closes the window
// they are discarded (after the channels that run have been stopped and their files closed), and
// the next visibility question rebuilds them hidden, in their load state. The state fields below
// survive both.
#pragma once

#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "pelcor/capture_statistics.h"
#include "pelcor/interval_format.h"
#include "pelcor/thread_priority.h"
#include "pelcorio.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTimer;

namespace pelcor {

class IntervalListModel;
class ListBox;
class StatisticsWindow;

inline constexpr int kChannelCount = PELCOR_CHANNELS_PER_UNIT;

class DevForm : public QWidget {
 public:
  // Creates the window with all its controls in their load state, hidden (caption "Form1").
  DevForm();
  ~DevForm() override;

  // Binds the panel to a unit: resets the channel settings, disables the three log buttons (a
  // logging channel's "ログ停止" stays enabled), sets the caption and starts the supervision timer.
  void SetId(int16_t unit_id);

  // Whether the window is visible. A window that the user has closed is rebuilt first, hidden and
  // in its load state, and answers false.
  bool IsPanelVisible();
  // Shows the window without blocking and without an owner.
  void ShowPanel();
  // The native window handle.
  WId NativeHandle();
  // Discards the window for good (the main window's unloading): stops what runs and closes what is
  // open first, without message boxes.
  void Unload();

  // ---- panel state (kept for the whole run, also while the window is closed) ----
  int16_t UnitId = 0;
  std::array<QString, kChannelCount> LogPath;
  std::array<QString, kChannelCount> LogTitle;
  std::array<int16_t, kChannelCount> LogSeq{};
  std::array<int16_t, kChannelCount> LogFile{};
  std::array<Fixed4, kChannelCount> PrevCapture{};
  std::array<uint8_t, kChannelCount> ChannelMode{};
  // Full FIFOs and captures the engine dropped since the channel's start, as far as the tick has
  // signalled them.
  std::array<uint64_t, kChannelCount> LossesSeen{};
  // Each channel's figures since its latest start (or the user's clear), fed at every tick.
  std::array<CaptureStatistics, kChannelCount> Stats;
  // The channels' statistics windows, made when first opened and kept while the panel lives.
  std::array<std::unique_ptr<StatisticsWindow>, kChannelCount> StatsWindow;

  // ---- controls (rebuilt after a close; the index is the channel, 0 = "Ch1") ----
  std::array<QGroupBox*, kChannelCount> Frame1{};
  std::array<QLabel*, kChannelCount> Label1{};
  std::array<QLabel*, 6> Label2{};  // "保存ファイル名": 0, 2, 5; "入力分周器": 1, 3, 4
  std::array<QComboBox*, kChannelCount> BaseTimer{};
  std::array<QComboBox*, kChannelCount> Divider{};
  std::array<QGroupBox*, kChannelCount> EdgeSelG{};
  std::array<QRadioButton*, kChannelCount> Edge1{};
  std::array<QRadioButton*, kChannelCount> Edge2{};
  std::array<QLabel*, kChannelCount> Label4{};
  std::array<QLabel*, kChannelCount> LblFifolen{};
  std::array<QLabel*, kChannelCount> EtcMessage{};
  std::array<QPushButton*, kChannelCount> MonStart{};
  std::array<QPushButton*, kChannelCount> CmdStart{};
  std::array<QLabel*, kChannelCount> LblCount{};
  std::array<ListBox*, kChannelCount> ListCnt{};
  std::array<IntervalListModel*, kChannelCount> ListModel{};  // the model behind ListCnt
  std::array<QLabel*, kChannelCount> SaveFileName{};
  std::array<QGroupBox*, kChannelCount> Frame2{};
  std::array<QRadioButton*, kChannelCount> Logmode1{};
  std::array<QRadioButton*, kChannelCount> Logmode2{};
  std::array<QRadioButton*, kChannelCount> Logmode3{};
  std::array<QRadioButton*, kChannelCount> Logmode4{};
  std::array<QTimer*, kChannelCount> MeasTimer{};
  std::array<QPushButton*, kChannelCount> StatsBtn{};
  QPushButton* FileNameBtn = nullptr;
  QTimer* Timer1 = nullptr;

  // ---- event handlers ----
  void Timer1_Timer();          // supervision (unit_panel.cpp)
  void MonStart_Click(int i);   // channel_control.cpp
  void CmdStart_Click(int i);   // channel_control.cpp
  void FileNameBtn_Click();     // channel_control.cpp
  void MeasTimer_Timer(int c);  // acquisition_tick.cpp
  void StatsBtn_Click(int i);   // opens or raises the channel's statistics window (unit_panel.cpp)

  // A new run of channel i: its figures begin again, and an open statistics window shows that.
  void RestartStatistics(int i);
  // Hands channel c's statistics window, when there is one, the figures as they are now; it draws
  // them when it is shown.
  void RefreshStatistics(int c);

  // Stops every channel that monitors or logs and closes its log file, with no message box
  // (the window is going away); what a logging channel's FIFO still holds is logged first.
  // channel_control.cpp.
  void StopAllForClose();

  // The log stop of channel i: timer off, stop command, then (when `take_rest`) the captures the
  // engine gathered since the last tick and those still in the unit's FIFO are listed and logged as
  // a tick would, and the file is closed. The list-limit and write-failure stops of the tick pass
  // false. channel_control.cpp.
  void StopLogging(int i, bool take_rest);

  // Background colours of LblFifolen (0x00BBGGRR).
  static constexpr uint32_t kFifoFullColour = 8421631;  // 0x8080FF

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();    // unit_panel.cpp: every control at its place, in its load state
  void DiscardControls();  // unit_panel.cpp
  // How channel c's intervals are written at this moment: its base timer and display mode (read
  // once a tick, as nothing can change them during one). acquisition_tick.cpp.
  struct IntervalStyle {
    int base_timer;
    int display_mode;
  };
  IntervalStyle StyleOf(int c) const;
  // The text of an interval from PrevCapture(c) to `capture`. acquisition_tick.cpp.
  std::size_t FormatInterval(Fixed4 capture, int c, IntervalStyle style, char* out) const;

  // Takes everything the engine gathered for channel c into taken_; returns how many.
  // acquisition_tick.cpp.
  std::size_t TakeCaptures(int c);
  // Adds the first `count` captures in taken_ to channel c's figures (every capture a monitor tick
  // took, the logged ones of a log tick) and refreshes its window. acquisition_tick.cpp.
  void AddToStatistics(int c, std::size_t count);
  // How the log steps for what a tick took ended.
  enum class LogOutcome { kDone, kListFull, kWriteFailed };
  // The log steps for the first `count` captures in taken_: each becomes a list line and a file
  // line, the file is flushed, and only then the list shows them. Lines the file lost (a full disk)
  // leave the list before it is shown, so the list never holds a line the file lacks. At the list
  // limit the rest is dropped. acquisition_tick.cpp.
  LogOutcome LogCaptures(int c, std::size_t count);
  // What a stopped channel still had (gathered since the last tick, and drained from its FIFO by
  // the stop), through LogCaptures. The result of the drain's library calls. channel_control.cpp.
  int16_t TakeRest(int i, LogOutcome* outcome);
  // After the list limit: the status text and the list's first visible line. acquisition_tick.cpp.
  void ShowListLimitStop(int c);

  std::vector<Capture> taken_;  // what a tick or a stop took from the engine
  QWidget* body_ = nullptr;     // parent of every control; replaced when rebuilt
  bool closed_ = false;         // the user closed the window; rebuild at the next visibility question
  std::string decimal_mark_;    // the user's decimal separator, UTF-8
};

// Colour helpers for labels (0x00BBGGRR as the panel's tables give colours).
void SetLabelBackground(QLabel* label, uint32_t bgr);
void SetLabelButtonFace(QLabel* label);

// The tooltip of a channel's status text after a start: the scheduling the engine's thread for the
// unit got and, at normal, where the user guide tells how to get real-time.
QString SchedulingToolTip(ThreadScheduling scheduling);

}  // namespace pelcor
