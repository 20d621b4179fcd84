#include "row_painter.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

namespace pelcor {

RowPainter::RowPainter(QObject* parent) : QStyledItemDelegate(parent) {}

void RowPainter::paint(QPainter* painter, const QStyleOptionViewItem& option,
                       const QModelIndex& index) const {
  constexpr QStyle::State kStandardLook = QStyle::State_Selected | QStyle::State_HasFocus;
  if ((option.state & kStandardLook) == 0 &&
      DrawCached(painter, option, index.data(Qt::DisplayRole).toString()))
    return;
  QStyledItemDelegate::paint(painter, option, index);
}

const RowPainter::Glyph& RowPainter::GlyphOf(QChar c) const {
  const auto found = glyphs_.constFind(c.unicode());
  if (found != glyphs_.cend()) return *found;
  Glyph glyph;
  if (!c.isSurrogate()) {
    QTextLayout layout(QString(c), font_);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.size() == 1 && runs.front().glyphIndexes().size() == 1) {
      const QRawFont raw = runs.front().rawFont();
      std::size_t slot = 0;
      while (slot < fonts_.size() && !(fonts_[slot] == raw)) ++slot;
      if (slot == fonts_.size()) fonts_.push_back(raw);
      glyph.font = static_cast<int>(slot);
      glyph.index = runs.front().glyphIndexes().front();
      glyph.advance = layout.lineAt(0).horizontalAdvance();
    }
  }
  return *glyphs_.insert(c.unicode(), glyph);
}

bool RowPainter::DrawCached(QPainter* painter, const QStyleOptionViewItem& option,
                            const QString& text) const {
  if (option.font != font_) {
    font_ = option.font;
    glyphs_.clear();
    fonts_.clear();
  }
  const QWidget* widget = option.widget;
  const QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  // The standard delegate's text margin, so that the cached rows stand where the others do.
  const qreal margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
  const QRectF area = QRectF(option.rect).adjusted(margin, 0, -margin, 0);

  // One run per font, the glyphs placed side by side from x = 0 on the baseline.
  std::vector<QList<quint32>> indexes(fonts_.size());
  std::vector<QList<QPointF>> positions(fonts_.size());
  qreal x = 0;
  for (const QChar c : text) {
    const Glyph& glyph = GlyphOf(c);
    if (glyph.font < 0) return false;
    const auto slot = static_cast<std::size_t>(glyph.font);
    if (slot >= indexes.size()) {
      indexes.resize(fonts_.size());
      positions.resize(fonts_.size());
    }
    indexes[slot].append(glyph.index);
    positions[slot].append(QPointF(x, 0));
    x += glyph.advance;
  }
  if (x > area.width()) return false;  // the standard delegate elides what does not fit

  const QPalette::ColorGroup group = (option.state & QStyle::State_Enabled) == 0  ? QPalette::Disabled
                                     : (option.state & QStyle::State_Active) != 0 ? QPalette::Normal
                                                                                  : QPalette::Inactive;
  const QFontMetricsF metrics(font_);
  const QPointF origin(area.left(), area.top() + (area.height() - metrics.height()) / 2 + metrics.ascent());
  painter->save();
  painter->setPen(option.palette.color(group, QPalette::Text));
  for (std::size_t slot = 0; slot < indexes.size(); ++slot) {
    if (indexes[slot].isEmpty()) continue;
    QGlyphRun run;
    run.setRawFont(fonts_[slot]);
    run.setGlyphIndexes(indexes[slot]);
    run.setPositions(positions[slot]);
    painter->drawGlyphRun(origin, run);
  }
  painter->restore();
  return true;
}

}  // namespace pelcor
