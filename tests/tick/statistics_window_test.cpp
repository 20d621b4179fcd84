// The statistics window of each channel: opened from its "統計" button, titled for the unit and the
// channel, showing the run's figures after ticks, cleared by its button and by a new start.
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include <qcustomplot.h>

#include <string>

#include "geometry.h"
#include "statistics_window.h"
#include "tick_fixture.h"

namespace pelcor::testing {
namespace {

constexpr uint64_t kMs = 1'000'000;  // ns

std::string FiguresOf(const StatisticsWindow& window) {
  return window.Figures->text().toStdString();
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
  Begin({1000.0, 0.0, 0.0});
  panel_->StatsBtn[0]->click();
  const StatisticsWindow& window = *panel_->StatsWindow[0];
  panel_->MonStart_Click(0);
  for (int t = 0; t < 3; ++t) {
    Advance(100 * kMs);
    Tick(0);
  }
  const CaptureStatistics& stats = panel_->Stats[0];
  ASSERT_GE(stats.count(), 290u);
  EXPECT_EQ(stats.captures(), stats.count() + 1);  // the first capture is measured from timer 0
  EXPECT_EQ(stats.minimum(), stats.maximum());     // the virtual unit's input is exactly periodic
  const std::string figures = FiguresOf(window);
  EXPECT_NE(figures.find("count\t" + std::to_string(stats.count()) + "\n"), std::string::npos) << figures;
  EXPECT_NE(figures.find("mean\t0.0010000000 s\n"), std::string::npos) << figures;
  EXPECT_NE(figures.find("frequency\t1000.000000 Hz\n"), std::string::npos) << figures;
  EXPECT_GT(window.HistogramPlot->graph(0)->dataCount(), 0);
  EXPECT_GT(window.TrendPlot->graph(0)->dataCount(), 0);
  EXPECT_LE(window.TrendPlot->graph(0)->dataCount(), window.TrendPlot->axisRect()->width());
  EXPECT_FALSE(stats.AllanPoints(1e-7).empty());
  // The figures follow the panel's chosen unit.
  panel_->Logmode4[0]->setChecked(true);
  Advance(10 * kMs);
  Tick(0);
  EXPECT_NE(FiguresOf(window).find("minimum\t1000.0 μs\n"), std::string::npos) << FiguresOf(window);

  // The clear button: the run goes on, the next tick's intervals count from the latest capture.
  window.ClearBtn->click();
  EXPECT_NE(FiguresOf(window).find("count\t0\n"), std::string::npos) << FiguresOf(window);
  Advance(50 * kMs);
  Tick(0);
  EXPECT_GE(stats.count(), 49u);
  EXPECT_EQ(stats.captures(), stats.count() + 1);
  EXPECT_EQ(stats.minimum(), stats.maximum());

  // Stop, then a new start: the figures begin again.
  panel_->MonStart_Click(0);
  panel_->MonStart_Click(0);
  EXPECT_NE(FiguresOf(window).find("count\t0\n"), std::string::npos) << FiguresOf(window);
  EXPECT_EQ(stats.captures(), 0u);
  Advance(20 * kMs);
  Tick(0);
  EXPECT_GE(stats.count(), 15u);
  EXPECT_EQ(stats.minimum(), stats.maximum());
  EXPECT_NE(FiguresOf(window).find("count\t" + std::to_string(stats.count()) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace pelcor::testing
