// The statistics window of one channel ("統計"): the run's figures in the panel's chosen unit, a
// histogram of the intervals, their trend over the run and a deviation of the capture times on
// log-log axes, chosen from four (Allan, modified Allan, time, Hadamard), with bars of
// sigma / sqrt(terms). After an overflow it shows the figures of the terms free of gaps, and says
// so. It only shows a CaptureStatistics that the panel owns and feeds at every tick.
//
// The figures are written at every refresh; the plots, which cost far more to draw, take turns so
// that each is drawn at most once per period, the latest state always drawn at its next turn. The
// period is kPlotPeriodMs in the active window; in the others it grows with the number of open
// statistics windows, so that twelve open windows cost the GUI thread little more than three. A
// hidden or minimised window draws nothing and catches up when it is shown again.
#pragma once

#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>

#include "pelcor/capture_statistics.h"

class QComboBox;
class QCPErrorBars;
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
  // Shows the figures as they are now and makes every plot due: `tenths_per_tick` is the channel's
  // base timer in tenths of a microsecond, `display_mode` the panel's chosen unit (kModeHms ...
  // kModeUsec).
  void Refresh(int64_t tenths_per_tick, int display_mode);

  // Each plot is drawn at most once per period; the three take turns at a third of it, so that
  // their cost is spread. The period: kPlotPeriodMs in the active window, in the others
  // kPlotPeriodPerWindowMs per open statistics window, at least kPlotPeriodMs.
  static constexpr int kPlotPeriodMs = 1000;
  static constexpr int kPlotPeriodPerWindowMs = 400;
  static constexpr int kPlots = 3;
  static constexpr int kDeviationPlot = 2;  // the plots' order: histogram, trend, deviation
  int PlotPeriodMs() const;

  // The figures, one value label each, in this order under their names.
  enum Figure { kCount, kMean, kStdDev, kMinimum, kMaximum, kFrequency, kOverflows, kFigureCount };
  std::array<QLabel*, kFigureCount> Values{};
  // Which deviation the plot shows: the items in the order of pelcor::Deviation.
  QComboBox* DeviationChoice = nullptr;
  // How far the chosen deviation reaches, and the gaps whose terms were left out; or why there is none.
  QLabel* DeviationNote = nullptr;
  QPushButton* ClearBtn = nullptr;
  QCustomPlot* HistogramPlot = nullptr;
  QCustomPlot* TrendPlot = nullptr;
  QCustomPlot* DeviationPlot = nullptr;
  QCPErrorBars* DeviationBars = nullptr;  // on DeviationPlot's graph: sigma / sqrt(terms) either way
  // Runs while the plots wait for their turn; a refresh meanwhile leaves them due.
  QTimer* PlotTimer = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // How ticks of the channel's base timer turn into the chosen unit.
  struct Scale {
    QString name;
    int decimals;  // those of one tenth of a microsecond in the unit
    long double seconds_per_tick;
    long double per_tick;  // the unit's amount in one tick
  };
  static Scale ScaleFor(int64_t tenths_per_tick, int display_mode);

  bool Drawable() const { return isVisible() && !isMinimized(); }
  void CatchUp();  // draws what came due while the window could not be drawn
  void DrawFigures();
  void DrawNextPlot();  // the next due plot in turn; starts PlotTimer
  void DrawHistogram(const Scale& scale);
  void DrawTrend(const Scale& scale);
  void DrawDeviation(const Scale& scale);

  const CaptureStatistics& stats_;
  int64_t tenths_per_tick_ = 1;
  int display_mode_ = 0;
  bool figures_due_ = false;  // a refresh came while the window could not be drawn
  static constexpr unsigned kAllPlots = (1u << kPlots) - 1;
  unsigned plots_due_ = 0;  // bit i: plot i (histogram, trend, deviation) is due
  int next_plot_ = 0;
};

}  // namespace pelcor
