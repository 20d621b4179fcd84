#include "statistics_window.h"

#include <qcustomplot.h>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

#include "pelcor/interval_format.h"

namespace pelcor {
namespace {

constexpr long double kSecondsPerTenth = 1e-7L;

// A time in the panel's chosen unit: its factor from seconds, its name and the decimals of one
// tenth of a microsecond in it (the unit's resolution at the finest base timer).
struct DisplayUnit {
  long double per_second;
  const char* name;
  int decimals;
};

DisplayUnit UnitFor(int display_mode) {
  switch (display_mode) {
    case kModeMsec:
      return {1e3L, "ms", 4};
    case kModeUsec:
      return {1e6L, "μs", 1};
    default:  // hours, minutes and seconds: the figures are plain seconds
      return {1.0L, "s", 7};
  }
}

QCustomPlot* MakePlot(const char* x_label, const char* y_label, QWidget* parent) {
  auto* plot = new QCustomPlot(parent);
  plot->xAxis->setLabel(QString::fromUtf8(x_label));
  plot->yAxis->setLabel(QString::fromUtf8(y_label));
  plot->setMinimumSize(360, 200);
  plot->setNotAntialiasedElements(QCP::aeAll);  // long series draw fast
  return plot;
}

void SetLogAxis(QCPAxis* axis) {
  axis->setScaleType(QCPAxis::stLogarithmic);
  axis->setTicker(QSharedPointer<QCPAxisTickerLog>(new QCPAxisTickerLog));
  axis->setNumberFormat(QStringLiteral("eb"));
  axis->setNumberPrecision(0);
}

}  // namespace

StatisticsWindow::StatisticsWindow(const CaptureStatistics& stats, std::function<void()> clear)
    : stats_(stats) {
  auto* grid = new QGridLayout(this);
  auto* side = new QVBoxLayout;
  Figures = new QLabel(this);
  Figures->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Figures->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Figures->setMinimumWidth(260);
  AllanNote = new QLabel(this);
  AllanNote->setWordWrap(true);
  ClearBtn = new QPushButton(QString::fromUtf8("クリア"), this);
  side->addWidget(Figures);
  side->addWidget(AllanNote);
  side->addStretch();
  side->addWidget(ClearBtn);
  grid->addLayout(side, 0, 0, 2, 1);

  HistogramPlot = MakePlot("interval", "count", this);
  HistogramPlot->addGraph();
  HistogramPlot->graph(0)->setLineStyle(QCPGraph::lsStepLeft);
  HistogramPlot->graph(0)->setBrush(QBrush(QColor(70, 120, 200, 120)));
  TrendPlot = MakePlot("interval number", "interval (min/max)", this);
  TrendPlot->addGraph();
  TrendPlot->addGraph();
  TrendPlot->graph(0)->setChannelFillGraph(TrendPlot->graph(1));
  TrendPlot->graph(0)->setBrush(QBrush(QColor(70, 120, 200, 120)));
  AllanPlot = MakePlot("τ (s)", "σ(τ)", this);
  AllanPlot->addGraph();
  AllanPlot->graph(0)->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, 5));
  SetLogAxis(AllanPlot->xAxis);
  SetLogAxis(AllanPlot->yAxis);
  grid->addWidget(HistogramPlot, 0, 1);
  grid->addWidget(TrendPlot, 0, 2);
  grid->addWidget(AllanPlot, 1, 1, 1, 2);
  resize(1100, 620);

  connect(ClearBtn, &QPushButton::clicked, this, [clear = std::move(clear)] { clear(); });
}

void StatisticsWindow::SetChannel(int16_t unit_id, int channel) {
  setWindowTitle(QString::fromUtf8("PELCOR-Z  ID = %1  Ch%2 統計").arg(unit_id).arg(channel));
}

void StatisticsWindow::Refresh(int64_t tenths_per_tick, int display_mode) {
  const DisplayUnit unit = UnitFor(display_mode);
  const long double per_tick = static_cast<long double>(tenths_per_tick) * kSecondsPerTenth * unit.per_second;
  const QString name = QString::fromUtf8(unit.name);
  const auto time = [&](long double ticks, int extra) {
    return QString::number(static_cast<double>(ticks * per_tick), 'f', unit.decimals + extra) +
           QLatin1Char(' ') + name;
  };
  QString text = QStringLiteral("count\t%1\n").arg(stats_.count());
  if (stats_.count() > 0) {
    text += QStringLiteral("mean\t%1\n").arg(time(stats_.Mean(), 3));
    text +=
        QStringLiteral("std dev\t%1\n").arg(stats_.count() > 1 ? time(stats_.StdDeviation(), 3) : QString());
    text += QStringLiteral("minimum\t%1\n").arg(time(static_cast<long double>(stats_.minimum()), 0));
    text += QStringLiteral("maximum\t%1\n").arg(time(static_cast<long double>(stats_.maximum()), 0));
    const long double seconds_per_tick = static_cast<long double>(tenths_per_tick) * kSecondsPerTenth;
    text += QStringLiteral("frequency\t%1 Hz\n")
                .arg(QString::number(static_cast<double>(stats_.MeanFrequency(seconds_per_tick)), 'f', 6));
  }
  text += QStringLiteral("overflows\t%1").arg(stats_.overflows());
  Figures->setText(text);

  // Histogram: a step outline over the bins' lower edges, closed at the last bin's upper edge.
  QVector<double> x, y;
  const std::vector<uint64_t>& bins = stats_.histogram();
  if (stats_.count() > 0) {
    const auto width = static_cast<long double>(stats_.histogram_width());
    for (std::size_t i = 0; i <= bins.size(); ++i) {
      const long double low =
          static_cast<long double>(stats_.histogram_low()) + width * static_cast<long double>(i);
      x.push_back(static_cast<double>(low * per_tick));
      y.push_back(static_cast<double>(bins[std::min(i, bins.size() - 1)]));
    }
  }
  HistogramPlot->xAxis->setLabel(QStringLiteral("interval (%1)").arg(name));
  HistogramPlot->graph(0)->setData(x, y, true);
  HistogramPlot->rescaleAxes();
  HistogramPlot->yAxis->setRangeLower(0);
  HistogramPlot->replot(QCustomPlot::rpQueuedReplot);

  // Trend: one min/max pair per pixel column of the plot, whatever the run's length.
  const std::vector<IntervalTrend::Column> columns =
      stats_.trend().Columns(static_cast<std::size_t>(std::max(1, TrendPlot->axisRect()->width())));
  QVector<double> index, low, high;
  for (const IntervalTrend::Column& column : columns) {
    index.push_back(static_cast<double>(column.first));
    low.push_back(static_cast<double>(static_cast<long double>(column.minimum) * per_tick));
    high.push_back(static_cast<double>(static_cast<long double>(column.maximum) * per_tick));
  }
  TrendPlot->yAxis->setLabel(QStringLiteral("interval (%1)").arg(name));
  TrendPlot->graph(0)->setData(index, high, true);
  TrendPlot->graph(1)->setData(index, low, true);
  TrendPlot->rescaleAxes();
  TrendPlot->replot(QCustomPlot::rpQueuedReplot);

  const double seconds_per_tick = static_cast<double>(tenths_per_tick) * 1e-7;
  QVector<double> tau, sigma;
  for (const AllanDeviation::Point& point : stats_.AllanPoints(seconds_per_tick)) {
    if (point.sigma <= 0) continue;  // a log axis has no place for zero
    tau.push_back(point.tau);
    sigma.push_back(point.sigma);
  }
  AllanPlot->graph(0)->setData(tau, sigma, true);
  AllanPlot->rescaleAxes();
  AllanPlot->replot(QCustomPlot::rpQueuedReplot);
  if (!stats_.allan_valid()) {
    AllanNote->setText(QString::fromUtf8("Allan deviation: none, captures were lost after a FIFO overflow"));
  } else if (tau.isEmpty()) {
    AllanNote->setText(
        QStringLiteral("Allan deviation: from %1 captures on").arg(AllanDeviation::kMinTerms + 2));
  } else {
    AllanNote->setText(QStringLiteral("Allan deviation: τ up to %1 s").arg(tau.back(), 0, 'g', 4));
  }
}

}  // namespace pelcor
