#include "statistics_window.h"

#include <qcustomplot.h>
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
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
  // Few ticks: labels of long decimals stay apart.
  plot->xAxis->ticker()->setTickCount(4);
  plot->yAxis->ticker()->setTickCount(4);
  return plot;
}

// Widens an axis's range around the data by a margin, so that no point sits on the frame and a
// range of one value still has a height.
void Pad(QCPAxis* axis) {
  const QCPRange range = axis->range();
  if (axis->scaleType() == QCPAxis::stLogarithmic) {
    axis->setRange(range.lower / 1.5, range.upper * 1.5);
    return;
  }
  const double size = range.size();
  const double margin = size > 0 ? size * 0.08 : std::max(std::abs(range.center()) * 1e-3, 1e-9);
  axis->setRange(range.lower - margin, range.upper + margin);
}

// Sets an axis to the data's range [low, high] widened by a margin, so that no point sits on the
// frame and a range of one value still has a height around it. (A plot's own rescale keeps the
// axis's former size around a single value.)
void Frame(QCPAxis* axis, double low, double high) {
  if (axis->scaleType() == QCPAxis::stLogarithmic) {
    axis->setRange(low / 1.5, high * 1.5);
    return;
  }
  const double size = high - low;
  const double margin = size > 0 ? size * 0.08 : std::max(std::abs(low) * 1e-3, 1e-9);
  axis->setRange(low - margin, high + margin);
}

void SetLogAxis(QCPAxis* axis) {
  axis->setScaleType(QCPAxis::stLogarithmic);
  axis->setTicker(QSharedPointer<QCPAxisTickerLog>(new QCPAxisTickerLog));
  axis->setNumberFormat(QStringLiteral("eb"));
  axis->setNumberPrecision(0);
}

}  // namespace

StatisticsWindow::Scale StatisticsWindow::ScaleFor(int64_t tenths_per_tick, int display_mode) {
  const DisplayUnit unit = UnitFor(display_mode);
  const long double seconds = static_cast<long double>(tenths_per_tick) * kSecondsPerTenth;
  return {QString::fromUtf8(unit.name), unit.decimals, seconds, seconds * unit.per_second};
}

StatisticsWindow::StatisticsWindow(const CaptureStatistics& stats, std::function<void()> clear)
    : stats_(stats) {
  auto* grid = new QGridLayout(this);
  auto* side = new QVBoxLayout;
  auto* figures = new QGridLayout;
  // Value labels of a fixed size: new figures at every tick then repaint only the values that
  // changed and never lay out the window again.
  const QFontMetrics metrics = fontMetrics();
  const QSize value_size(metrics.horizontalAdvance(QString::fromUtf8("-0000000.0000000000 μs")) + 4,
                         metrics.height() + 2);
  static constexpr std::array<const char*, kFigureCount> kNames{"count",   "mean",      "std dev",  "minimum",
                                                                "maximum", "frequency", "overflows"};
  for (int i = 0; i < kFigureCount; ++i) {
    const auto f = static_cast<std::size_t>(i);
    figures->addWidget(new QLabel(QString::fromUtf8(kNames[f]), this), i, 0);
    Values[f] = new QLabel(this);
    Values[f]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Values[f]->setFixedSize(value_size);
    figures->addWidget(Values[f], i, 1);
  }
  DeviationChoice = new QComboBox(this);
  for (int k = 0; k < kDeviationCount; ++k) {
    const std::string_view title = DeviationTitle(static_cast<Deviation>(k));
    DeviationChoice->addItem(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
  }
  // The note takes the column's width whatever its text, so that a new text never lays the window
  // out again.
  DeviationNote = new QLabel(this);
  DeviationNote->setWordWrap(true);
  DeviationNote->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  DeviationNote->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  DeviationNote->setFixedHeight(4 * metrics.lineSpacing() + 4);
  ClearBtn = new QPushButton(QString::fromUtf8("クリア"), this);
  side->addLayout(figures);
  side->addSpacing(metrics.lineSpacing() / 2);
  side->addWidget(DeviationChoice);
  side->addWidget(DeviationNote);
  side->addStretch();
  side->addWidget(ClearBtn);
  grid->addLayout(side, 0, 0, 2, 1);

  HistogramPlot = MakePlot("interval", "count", this);
  HistogramPlot->setObjectName(QStringLiteral("histogram"));
  HistogramPlot->addGraph();
  HistogramPlot->graph(0)->setLineStyle(QCPGraph::lsStepLeft);
  HistogramPlot->graph(0)->setBrush(QBrush(QColor(70, 120, 200, 120)));
  TrendPlot = MakePlot("interval number", "interval (min/max)", this);
  TrendPlot->setObjectName(QStringLiteral("trend"));
  TrendPlot->addGraph();
  TrendPlot->addGraph();
  TrendPlot->graph(0)->setChannelFillGraph(TrendPlot->graph(1));
  TrendPlot->graph(0)->setBrush(QBrush(QColor(70, 120, 200, 120)));
  DeviationPlot = MakePlot("τ (s)", "σ(τ)", this);
  DeviationPlot->setObjectName(QStringLiteral("deviation"));
  DeviationPlot->addGraph();
  DeviationPlot->graph(0)->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, 5));
  DeviationBars = new QCPErrorBars(DeviationPlot->xAxis, DeviationPlot->yAxis);
  DeviationBars->setDataPlottable(DeviationPlot->graph(0));
  DeviationBars->setErrorType(QCPErrorBars::etValueError);
  SetLogAxis(DeviationPlot->xAxis);
  SetLogAxis(DeviationPlot->yAxis);
  grid->addWidget(HistogramPlot, 0, 1);
  grid->addWidget(TrendPlot, 0, 2);
  grid->addWidget(DeviationPlot, 1, 1, 1, 2);
  resize(1100, 620);

  PlotTimer = new QTimer(this);
  PlotTimer->setSingleShot(true);
  connect(PlotTimer, &QTimer::timeout, this, [this] {
    if (plots_due_ != 0 && Drawable()) DrawNextPlot();
  });
  connect(ClearBtn, &QPushButton::clicked, this, [clear = std::move(clear)] { clear(); });
  // Another choice is drawn at once, out of the plots' turns: the user is waiting for it.
  connect(DeviationChoice, &QComboBox::currentIndexChanged, this, [this] {
    if (Drawable()) {
      DrawDeviation(ScaleFor(tenths_per_tick_, display_mode_));
    } else {
      plots_due_ |= 1u << kDeviationPlot;
    }
  });
}

void StatisticsWindow::SetChannel(int16_t unit_id, int channel) {
  setWindowTitle(QString::fromUtf8("PELCOR-Z  ID = %1  Ch%2 統計").arg(unit_id).arg(channel));
}

void StatisticsWindow::Refresh(int64_t tenths_per_tick, int display_mode) {
  tenths_per_tick_ = tenths_per_tick;
  display_mode_ = display_mode;
  plots_due_ = kAllPlots;
  if (!Drawable()) {
    figures_due_ = true;
    return;
  }
  DrawFigures();
  if (!PlotTimer->isActive()) DrawNextPlot();
}

void StatisticsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  CatchUp();
}

void StatisticsWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) CatchUp();
  // A window the user turns to takes its turns at the short period from now on.
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && plots_due_ != 0) {
    PlotTimer->stop();
    CatchUp();
  }
}

int StatisticsWindow::PlotPeriodMs() const {
  if (isActiveWindow()) return kPlotPeriodMs;
  int open = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    const auto* window = dynamic_cast<const StatisticsWindow*>(widget);
    if (window != nullptr && window->Drawable()) ++open;
  }
  return std::max(kPlotPeriodMs, open * kPlotPeriodPerWindowMs);
}

void StatisticsWindow::CatchUp() {
  if (!Drawable()) return;
  if (figures_due_) DrawFigures();
  if (plots_due_ != 0 && !PlotTimer->isActive()) DrawNextPlot();
}

void StatisticsWindow::DrawFigures() {
  figures_due_ = false;
  const Scale scale = ScaleFor(tenths_per_tick_, display_mode_);
  const auto time = [&](long double ticks, int extra) {
    return QString::number(static_cast<double>(ticks * scale.per_tick), 'f', scale.decimals + extra) +
           QLatin1Char(' ') + scale.name;
  };
  std::array<QString, kFigureCount> text;
  text[kCount] = QString::number(stats_.count());
  if (stats_.count() > 0) {
    text[kMean] = time(stats_.Mean(), 3);
    if (stats_.count() > 1) text[kStdDev] = time(stats_.StdDeviation(), 3);
    text[kMinimum] = time(static_cast<long double>(stats_.minimum()), 0);
    text[kMaximum] = time(static_cast<long double>(stats_.maximum()), 0);
    text[kFrequency] =
        QString::number(static_cast<double>(stats_.MeanFrequency(scale.seconds_per_tick)), 'f', 6) +
        QStringLiteral(" Hz");
  }
  text[kOverflows] = QString::number(stats_.overflows());
  // A label repaints only when its text changes.
  for (std::size_t f = 0; f < text.size(); ++f) Values[f]->setText(text[f]);
}

void StatisticsWindow::DrawNextPlot() {
  while ((plots_due_ & (1u << next_plot_)) == 0) next_plot_ = (next_plot_ + 1) % kPlots;
  plots_due_ &= ~(1u << next_plot_);
  PlotTimer->start(PlotPeriodMs() / kPlots);
  const Scale scale = ScaleFor(tenths_per_tick_, display_mode_);
  switch (next_plot_) {
    case 0:
      DrawHistogram(scale);
      break;
    case 1:
      DrawTrend(scale);
      break;
    default:
      DrawDeviation(scale);
      break;
  }
  next_plot_ = (next_plot_ + 1) % kPlots;
}

void StatisticsWindow::DrawHistogram(const Scale& scale) {
  const long double per_tick = scale.per_tick;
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
  HistogramPlot->xAxis->setLabel(QStringLiteral("interval (%1)").arg(scale.name));
  HistogramPlot->graph(0)->setData(x, y, true);
  HistogramPlot->rescaleAxes();
  Pad(HistogramPlot->yAxis);
  HistogramPlot->yAxis->setRangeLower(0);
  HistogramPlot->replot(QCustomPlot::rpQueuedReplot);
}

void StatisticsWindow::DrawTrend(const Scale& scale) {
  const long double per_tick = scale.per_tick;
  TrendPlot->yAxis->setLabel(QStringLiteral("interval (%1)").arg(scale.name));
  // Trend: one min/max pair per pixel column of the plot, whatever the run's length. The tick labels
  // of the data's range can narrow the plot's rectangle: the plot is laid out for that range, and
  // the columns are taken again for the narrower rectangle.
  for (int pass = 0; pass < 2; ++pass) {
    const int width = std::max(1, TrendPlot->axisRect()->width());
    const std::vector<IntervalTrend::Column> columns =
        stats_.trend().Columns(static_cast<std::size_t>(width));
    QVector<double> index, low, high;
    for (const IntervalTrend::Column& column : columns) {
      index.push_back(static_cast<double>(column.first));
      low.push_back(static_cast<double>(static_cast<long double>(column.minimum) * per_tick));
      high.push_back(static_cast<double>(static_cast<long double>(column.maximum) * per_tick));
    }
    TrendPlot->graph(0)->setData(index, high, true);
    TrendPlot->graph(1)->setData(index, low, true);
    if (columns.empty()) break;
    // The axes frame the data: a constant input's one value gets a narrow band around it.
    TrendPlot->xAxis->setRange(index.front(), std::max(index.back(), index.front() + 1));
    Frame(TrendPlot->yAxis, *std::min_element(low.begin(), low.end()),
          *std::max_element(high.begin(), high.end()));
    for (const auto phase :
         {QCPLayoutElement::upPreparation, QCPLayoutElement::upMargins, QCPLayoutElement::upLayout})
      TrendPlot->plotLayout()->update(phase);
    if (TrendPlot->axisRect()->width() >= width) break;
  }
  TrendPlot->replot(QCustomPlot::rpQueuedReplot);
}

void StatisticsWindow::DrawDeviation(const Scale& scale) {
  const auto kind = static_cast<Deviation>(DeviationChoice->currentIndex());
  const PhaseDeviations& deviations = stats_.deviations();
  const std::vector<PhaseDeviations::Point> points =
      deviations.Points(kind, static_cast<double>(scale.seconds_per_tick));
  QVector<double> tau, value, error;
  for (const PhaseDeviations::Point& point : points) {
    if (point.value <= 0) continue;  // a log axis has no place for zero
    tau.push_back(point.tau);
    value.push_back(point.value);
    error.push_back(point.value / std::sqrt(static_cast<double>(point.terms)));
  }
  static constexpr std::array<const char*, kDeviationCount> kAxisLabels{"σ(τ)", "mod σ(τ)", "σx(τ) (s)",
                                                                        "σH(τ)"};
  DeviationPlot->yAxis->setLabel(QString::fromUtf8(kAxisLabels[static_cast<std::size_t>(kind)]));
  DeviationPlot->graph(0)->setData(tau, value, true);
  DeviationBars->setData(error);
  DeviationPlot->rescaleAxes();
  Pad(DeviationPlot->xAxis);
  Pad(DeviationPlot->yAxis);
  DeviationPlot->replot(QCustomPlot::rpQueuedReplot);

  const std::string_view title = DeviationTitle(kind);
  QString note = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())) + QStringLiteral(": ");
  const uint64_t gaps = deviations.gaps();
  if (points.empty() && gaps > 0) {
    note += QStringLiteral("none, fewer than %1 terms free of gaps").arg(PhaseDeviations::kMinTerms);
  } else if (points.empty()) {
    note += QStringLiteral("from %1 captures on").arg(PhaseDeviations::MinTimes(kind));
  } else if (tau.isEmpty()) {
    note += QString::fromUtf8("0 at every τ up to %1 s (the intervals never vary)")
                .arg(points.back().tau, 0, 'g', 4);
  } else {
    note += QString::fromUtf8("τ up to %1 s\nbars: σ/√terms").arg(points.back().tau, 0, 'g', 4);
  }
  if (gaps > 0) {
    note +=
        (gaps == 1
             ? QStringLiteral("\nThe terms across the gap after a FIFO overflow are left out.")
             : QStringLiteral("\nThe terms across the %1 gaps after FIFO overflows are left out.").arg(gaps));
  }
  DeviationNote->setText(note);
}

}  // namespace pelcor
