// The statistics window of one channel ("統計"): the run's figures in the panel's chosen unit, a
// histogram of the intervals, their trend over the run and the overlapping Allan deviation on
// log-log axes. It only shows a CaptureStatistics that the panel owns and feeds at every tick.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>

#include "pelcor/capture_statistics.h"

class QCustomPlot;
class QLabel;
class QPushButton;

namespace pelcor {

class StatisticsWindow : public QWidget {
 public:
  // `stats` must outlive the window; `clear` runs when the user presses the clear button.
  StatisticsWindow(const CaptureStatistics& stats, std::function<void()> clear);

  // The caption "PELCOR-Z  ID = n  Chk 統計" for unit n and channel k (1 to 3).
  void SetChannel(int16_t unit_id, int channel);
  // Draws the figures again: `tenths_per_tick` is the channel's base timer in tenths of a
  // microsecond, `display_mode` the panel's chosen unit (kModeHms ... kModeUsec).
  void Refresh(int64_t tenths_per_tick, int display_mode);

  QLabel* Figures = nullptr;
  QLabel* AllanNote = nullptr;  // why there is no Allan deviation, when there is none
  QPushButton* ClearBtn = nullptr;
  QCustomPlot* HistogramPlot = nullptr;
  QCustomPlot* TrendPlot = nullptr;
  QCustomPlot* AllanPlot = nullptr;

 private:
  const CaptureStatistics& stats_;
};

}  // namespace pelcor
