// The statistics window of each channel: opened from its "統計" button, titled for the unit and the
// channel, showing the run's figures after ticks and its plots within their period, cleared by its
// button and by a new start; a hidden window catches up when it is shown again.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include <qcustomplot.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "geometry.h"
#include "statistics_window.h"
#include "tick_fixture.h"

namespace pelcor::testing {
namespace {

constexpr uint64_t kMs = 1'000'000;  // ns

std::string Shown(const StatisticsWindow& window, StatisticsWindow::Figure figure) {
  return window.Values[static_cast<std::size_t>(figure)]->text().toStdString();
}

// Runs the event loop until `done` holds or `ms` have passed (by default a few plot periods);
// returns `done`.
template <typename Done>
bool RunEventsUntil(Done done, int ms = 4 * StatisticsWindow::kPlotPeriodMs) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

int Points(const QCustomPlot* plot, int graph = 0) {
  return plot->graph(graph)->dataCount();
}

TEST_F(TickTest, EachChannelsButtonOpensItsStatisticsWindow) {
  Begin({1000.0, 1000.0, 1000.0});
  for (int c = 0; c < kChannelCount; ++c) {
    SCOPED_TRACE(c);
    const auto ch = static_cast<std::size_t>(c);
    QPushButton* button = panel_->StatsBtn[ch];
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text().toStdString(), "統計");
    EXPECT_EQ(button->parentWidget(), panel_->Frame1[ch]);
    const double dpi = button->logicalDpiY();
    EXPECT_EQ(button->geometry(), TwipsToPixels(TwipsRect{9120, 1800, 1095, 375}, dpi));
    button->click();
    StatisticsWindow* window = panel_->StatsWindow[ch].get();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), "PELCOR-Z  ID = 0  Ch" + std::to_string(c + 1) + " 統計");
    window->hide();
    button->click();  // a second press shows the same window again
    EXPECT_EQ(panel_->StatsWindow[ch].get(), window);
    EXPECT_TRUE(window->isVisible());
  }
}

TEST_F(TickTest, StatisticsFollowTheRunAndAreClearedByTheButtonAndANewStart) {
  // Ch1: 1000 Hz, exactly 10000 ticks apart. Ch2: 3000 Hz, 3333 or 3334 ticks apart.
  Begin({1000.0, 3000.0, 0.0});
  panel_->StatsBtn[0]->click();
  panel_->StatsBtn[1]->click();
  const StatisticsWindow& window = *panel_->StatsWindow[0];
  const StatisticsWindow& jittery = *panel_->StatsWindow[1];
  panel_->MonStart_Click(0);
  panel_->MonStart_Click(1);
  for (int t = 0; t < 3; ++t) {
    Advance(100 * kMs);
    Tick(0);
    Tick(1);
  }
  const CaptureStatistics& stats = panel_->Stats[0];
  ASSERT_GE(stats.count(), 290u);
  EXPECT_EQ(stats.captures(), stats.count() + 1);  // the first capture is measured from timer 0
  // The figures are shown at every tick.
  EXPECT_EQ(Shown(window, StatisticsWindow::kCount), std::to_string(stats.count()));
  EXPECT_EQ(Shown(window, StatisticsWindow::kMean), "0.0010000000 s");
  EXPECT_EQ(Shown(window, StatisticsWindow::kStdDev), "0.0000000000 s");
  EXPECT_EQ(Shown(window, StatisticsWindow::kMinimum), "0.0010000 s");
  EXPECT_EQ(Shown(window, StatisticsWindow::kMaximum), "0.0010000 s");
  EXPECT_EQ(Shown(window, StatisticsWindow::kFrequency), "1000.000000 Hz");
  EXPECT_EQ(Shown(window, StatisticsWindow::kOverflows), "0");
  EXPECT_EQ(Shown(jittery, StatisticsWindow::kMinimum), "0.0003333 s");
  EXPECT_EQ(Shown(jittery, StatisticsWindow::kMaximum), "0.0003334 s");

  // The plots follow within their period, with no tick meanwhile.
  const auto plotted = [](const StatisticsWindow& w) {
    return Points(w.HistogramPlot) > 0 && Points(w.TrendPlot) > 0 && !w.DeviationNote->text().isEmpty();
  };
  ASSERT_TRUE(RunEventsUntil(
      [&] { return plotted(window) && plotted(jittery) && Points(jittery.DeviationPlot) > 0; }));
  EXPECT_LE(Points(window.TrendPlot), window.TrendPlot->axisRect()->width());
  EXPECT_EQ(Points(window.TrendPlot, 0), Points(window.TrendPlot, 1));  // one minimum per maximum
  // An input that never varies has an Allan deviation of 0, which a log axis cannot show: the note
  // says so. The 3000 Hz input's intervals of 3333, 3333 and 3334 ticks give one point per octave.
  EXPECT_EQ(Points(window.DeviationPlot), 0);
  EXPECT_NE(window.DeviationNote->text().indexOf(QStringLiteral("0 at every")), -1)
      << window.DeviationNote->text().toStdString();
  EXPECT_EQ(static_cast<std::size_t>(Points(jittery.DeviationPlot)),
            panel_->Stats[1].deviations().Points(Deviation::kAllan, 1e-7).size());

  // The figures follow the panel's chosen unit.
  panel_->Logmode4[0]->setChecked(true);
  Advance(10 * kMs);
  Tick(0);
  EXPECT_EQ(Shown(window, StatisticsWindow::kMinimum), "1000.0 μs");

  // The clear button: the run goes on, the next tick's intervals count from the latest capture.
  window.ClearBtn->click();
  EXPECT_EQ(Shown(window, StatisticsWindow::kCount), "0");
  EXPECT_EQ(Shown(window, StatisticsWindow::kMean), "");
  ASSERT_TRUE(
      RunEventsUntil([&] { return Points(window.HistogramPlot) == 0 && Points(window.TrendPlot) == 0; }));
  Advance(50 * kMs);
  Tick(0);
  EXPECT_GE(stats.count(), 49u);
  EXPECT_EQ(stats.captures(), stats.count() + 1);
  EXPECT_EQ(Shown(window, StatisticsWindow::kMaximum), "1000.0 μs");

  // Stop, then a new start: the figures begin again.
  panel_->MonStart_Click(0);
  panel_->MonStart_Click(0);
  EXPECT_EQ(Shown(window, StatisticsWindow::kCount), "0");
  EXPECT_EQ(stats.captures(), 0u);
  Advance(20 * kMs);
  Tick(0);
  EXPECT_GE(stats.count(), 15u);
  EXPECT_EQ(Shown(window, StatisticsWindow::kCount), std::to_string(stats.count()));
}

TEST_F(TickTest, ThePlotsOfManyOpenStatisticsWindowsTakeLongerTurnsButNotInTheActiveOne) {
  Begin({1000.0, 1000.0, 1000.0});
  for (int c = 0; c < kChannelCount; ++c) {
    panel_->StatsBtn[static_cast<std::size_t>(c)]->click();
    panel_->MonStart_Click(c);
  }
  const auto window = [&](int c) -> StatisticsWindow& {
    return *panel_->StatsWindow[static_cast<std::size_t>(c)];
  };
  QCoreApplication::processEvents();
  const auto turn_after_a_tick = [&](int c) {
    window(c).PlotTimer->stop();  // its next refresh draws a plot and starts the next turn
    Advance(20 * kMs);
    Tick(c);
    EXPECT_TRUE(window(c).PlotTimer->isActive());
    return window(c).PlotTimer->interval();
  };
  ASSERT_FALSE(window(0).isActiveWindow());
  // Three open windows: 3 x 400 ms a round for those the user is not in.
  EXPECT_EQ(turn_after_a_tick(0), 3 * StatisticsWindow::kPlotPeriodPerWindowMs / StatisticsWindow::kPlots);
  window(0).activateWindow();
  if (RunEventsUntil([&] { return window(0).isActiveWindow(); }, 500)) {
    EXPECT_EQ(turn_after_a_tick(0), StatisticsWindow::kPlotPeriodMs / StatisticsWindow::kPlots);
  } else {
    ADD_FAILURE() << "the platform did not activate the window";
  }
  // One window open, not the active one: the period has its floor.
  window(0).hide();
  window(1).hide();
  ASSERT_FALSE(window(2).isActiveWindow());
  EXPECT_EQ(turn_after_a_tick(2), StatisticsWindow::kPlotPeriodMs / StatisticsWindow::kPlots);
}

TEST_F(TickTest, AHiddenStatisticsWindowDrawsNothingAndCatchesUpWhenShown) {
  Begin({1000.0, 0.0, 0.0});
  panel_->StatsBtn[0]->click();
  StatisticsWindow& window = *panel_->StatsWindow[0];
  panel_->MonStart_Click(0);
  Advance(100 * kMs);
  Tick(0);
  const std::string before = Shown(window, StatisticsWindow::kCount);
  ASSERT_NE(before, "0");
  ASSERT_TRUE(RunEventsUntil([&] { return Points(window.TrendPlot) > 0; }));
  const int trend_before =
      static_cast<int>(window.TrendPlot->graph(0)->data()->at(Points(window.TrendPlot) - 1)->key);

  window.hide();
  Advance(100 * kMs);
  Tick(0);
  EXPECT_EQ(Shown(window, StatisticsWindow::kCount), before);
  // A whole plot period passes while the window is hidden.
  RunEventsUntil([] { return false; }, StatisticsWindow::kPlotPeriodMs + 200);
  EXPECT_EQ(static_cast<int>(window.TrendPlot->graph(0)->data()->at(Points(window.TrendPlot) - 1)->key),
            trend_before);

  panel_->StatsBtn[0]->click();
  const CaptureStatistics& stats = panel_->Stats[0];
  EXPECT_EQ(Shown(window, StatisticsWindow::kCount), std::to_string(stats.count()));
  EXPECT_TRUE(RunEventsUntil([&] {
    return static_cast<int>(window.TrendPlot->graph(0)->data()->at(Points(window.TrendPlot) - 1)->key) >
           trend_before;
  }));
}

// The deviation plot shows the deviation chosen, each point with its bar of sigma / sqrt(terms) and
// its axis named; after an overflow, the figures of the terms free of gaps, and the note says so.
TEST_F(TickTest, TheDeviationPlotShowsTheChosenDeviationWithBarsAndAfterAnOverflowItsGapFreeTerms) {
  Begin({0.0, 3000.0, 0.0});
  panel_->StatsBtn[1]->click();
  StatisticsWindow& window = *panel_->StatsWindow[1];
  ASSERT_EQ(window.DeviationChoice->count(), kDeviationCount);
  panel_->MonStart_Click(1);
  for (int t = 0; t < 4; ++t) {
    Advance(100 * kMs);
    Tick(1);
  }
  const CaptureStatistics& stats = panel_->Stats[1];
  // Whether the plot holds exactly the points and bars of `kind` as the statistics give them now.
  const auto shows = [&](Deviation kind) {
    const std::vector<PhaseDeviations::Point> points = stats.deviations().Points(kind, 1e-7);
    const QCPGraph& graph = *window.DeviationPlot->graph(0);
    if (points.empty() || graph.dataCount() != static_cast<int>(points.size()) ||
        window.DeviationBars->dataCount() != graph.dataCount())
      return false;
    for (int i = 0; i < graph.dataCount(); ++i) {
      const PhaseDeviations::Point& point = points[static_cast<std::size_t>(i)];
      const double bar = point.value / std::sqrt(static_cast<double>(point.terms));
      const QCPErrorBarsData& bars = window.DeviationBars->data()->at(i);
      if (graph.data()->at(i)->key != point.tau || graph.data()->at(i)->value != point.value ||
          bars.errorMinus != bar || bars.errorPlus != bar)
        return false;
    }
    return true;
  };
  const std::array<const char*, kDeviationCount> labels{"σ(τ)", "mod σ(τ)", "σx(τ) (s)", "σH(τ)"};
  // The last choice first: a change of choice redraws the plot at once.
  for (const int k : {3, 0, 1, 2}) {
    const auto kind = static_cast<Deviation>(k);
    SCOPED_TRACE(std::string(DeviationTitle(kind)));
    window.DeviationChoice->setCurrentIndex(k);
    EXPECT_TRUE(shows(kind));
    EXPECT_EQ(window.DeviationPlot->yAxis->label().toStdString(), labels[static_cast<std::size_t>(k)]);
    const std::string note = window.DeviationNote->text().toStdString();
    EXPECT_TRUE(note.starts_with(std::string(DeviationTitle(kind)) + ": τ up to ")) << note;
    EXPECT_EQ(note.find("gap"), std::string::npos) << note;
  }
  // The bars widen the axis beyond the points.
  const QCPRange range = window.DeviationPlot->yAxis->range();
  const QCPGraphData& first = *window.DeviationPlot->graph(0)->data()->at(0);
  EXPECT_LT(range.lower, first.value - window.DeviationBars->data()->at(0).errorMinus);

  // 0.3 s without a visit: more captures than the FIFO's 512, so the next are marked.
  Advance(300 * kMs);
  Tick(1);
  Advance(100 * kMs);
  Tick(1);
  ASSERT_GE(stats.overflows(), 1u);
  ASSERT_EQ(stats.deviations().gaps(), stats.overflows());
  ASSERT_TRUE(RunEventsUntil([&] { return shows(Deviation::kTime); }));
  const std::string note = window.DeviationNote->text().toStdString();
  EXPECT_NE(note.find(stats.overflows() == 1 ? "The terms across the gap after a FIFO overflow are left out."
                                             : "gaps after FIFO overflows are left out."),
            std::string::npos)
      << note;
  EXPECT_EQ(Shown(window, StatisticsWindow::kOverflows), std::to_string(stats.overflows()));
}

// A constant input's trend is one value: its axis is a narrow band around it, not the plot's former
// range with the data flat along the middle.
TEST_F(TickTest, TheTrendOfAConstantInputIsFramedAroundItsValue) {
  Begin({1000.0, 0.0, 0.0});  // every interval 10000 ticks, 0.0010000 s
  panel_->StatsBtn[0]->click();
  const StatisticsWindow& window = *panel_->StatsWindow[0];
  panel_->MonStart_Click(0);
  Advance(100 * kMs);
  Tick(0);
  ASSERT_TRUE(RunEventsUntil([&] { return Points(window.TrendPlot) > 0; }));
  const QCPRange range = window.TrendPlot->yAxis->range();
  EXPECT_LT(range.lower, 0.001);
  EXPECT_GT(range.upper, 0.001);
  EXPECT_GT(range.lower, 0.0009) << range.lower << " .. " << range.upper;
  EXPECT_LT(range.upper, 0.0011) << range.lower << " .. " << range.upper;
}

}  // namespace
}  // namespace pelcor::testing
